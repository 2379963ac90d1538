/*
 * Carries errors, text and references between the interpreter and native code. fetch_raw moves a
 * pending error into owned references, take_error adds the test for FailureException, and
 * raise_error makes an error the interpreter's indicator again. Text for messages goes through
 * take_utf8, which clears its own failures, so a failing repr becomes a mark instead of a second
 * error. References dropped on a thread without an active AttachedScope wait in a shared queue,
 * and the next scope built on any thread releases them.
 */
#include "python.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace native {

namespace {

// Depth of the AttachedScopes now open on this thread. Scopes may nest, so this is a count and not
// a flag; above zero, drop_reference changes reference counts directly.
thread_local std::int64_t attached_count = 0;

// References dropped while their thread was not attached: drained under
// their own lock by the next entry, which holds the interpreter lock.
std::mutex deferred_lock;
// Each entry still owns the one reference that its drop could not give back.
std::vector<PyObject *> deferred_drops;

constexpr std::string_view kNoneSetText =
    "attempted to fetch exception but none was set";

constexpr const char *kFailureExceptionDoc =
    "\n"
    "The exception raised when the module's native code, called from Python, fails.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that it will\n"
    "typically propagate all the way through the stack and cause the Python\n"
    "interpreter to exit.\n";

// Holds the class's reference for the rest of the process; callers of failure_exception_type get
// it borrowed.
OnceSetup<PyObject *> failure_exception_slot;

// Fetch and normalise without the FailureException test: used where that test
// itself cannot run (while FailureException is being made).
std::optional<PyError> fetch_raw()
{
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // PyErr_Fetch has cleared the indicator and handed over all three references; a null type
    // means that nothing was pending.
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return std::nullopt;
    }
    // Normalising may replace any of the three pointers, so they are put into PyRefs only
    // afterwards.
    PyErr_NormalizeException(&type, &value, &traceback);
    return PyError{PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

PyObject *make_failure_exception()
{
    PyObject *type =
        PyErr_NewExceptionWithDoc("_native_runtime.FailureException",
                                  kFailureExceptionDoc, PyExc_BaseException, nullptr);
    if (type == nullptr) {
        // take_error would ask for the class again and so re-enter the set-up whose mutex this
        // thread already holds. describe is usable here because it relies on fetch_raw as well.
        std::optional<PyError> error = fetch_raw();
        PyError taken =
            error ? std::move(*error) : lazy_error(PyExc_SystemError, kNoneSetText);
        fail("Failed to initialize new exception type.: " + describe(std::move(taken)));
    }
    return type;
}

// Only borrows the object, unlike take_utf8, which consumes the new reference that PyObject_Repr
// returns. A repr that raises gives the mark and leaves no error pending.
std::string repr_or_mark(PyObject *object)
{
    if (object == nullptr) {
        return "None";
    }
    return take_utf8(PyObject_Repr(object)).value_or("<unprintable>");
}

std::string formatted_traceback(PyObject *traceback)
{
    if (traceback == nullptr || traceback == Py_None) {
        return "None";
    }
    PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_tb",
                                                            "O", traceback))
                         : PyRef();
    PyRef empty = PyRef::steal(PyUnicode_FromString(""));
    // When the import or format_tb failed, take_utf8 receives null and clears the error that the
    // failed call left, so the mark below is the sole trace of it.
    std::optional<std::string> out =
        take_utf8(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
    if (!out) {
        return "<unformattable traceback>";
    }
    return "Some(" + *out + ")";
}

// The qualified name has no module part but keeps nesting: a class Inner defined inside Outer
// gives "Outer.Inner".
std::optional<std::string> qualified_name(PyTypeObject *type)
{
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030B0000
    return take_utf8(PyType_GetQualName(type));
#else
    return take_utf8(
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__qualname__"));
#endif
}

void append_utf8(std::string &out, Py_UCS4 c)
{
    // Surrogates have no valid UTF-8 form. U+FFFD lies below 0x10000 and so takes the three-byte
    // branch.
    if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For U+20AC the shifts give 0x2, 0x02 and 0x2C, so the bytes written are E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

void drop_reference(PyObject *object) noexcept
{
    if (attached_count > 0) {
        Py_DECREF(object);
        return;
    }
    // This path touches no interpreter state, so it needs no interpreter lock; the queue's own
    // mutex is enough.
    std::lock_guard lock(deferred_lock);
    deferred_drops.push_back(object);
}

AttachedScope::AttachedScope() noexcept
{
    // Raised before the drain, so that references dropped by finalisers running in the loop below
    // go at once and not back into the queue.
    ++attached_count;
    std::vector<PyObject *> drops;
    {
        // The queue is only swapped out under the mutex. Py_DECREF can run arbitrary Python code,
        // which may enter the module again and need deferred_lock; releasing the objects inside
        // this block could deadlock.
        std::lock_guard lock(deferred_lock);
        drops.swap(deferred_drops);
    }
    for (PyObject *object : drops) {
        Py_DECREF(object);
    }
}

AttachedScope::~AttachedScope()
{
    --attached_count;
}

PyError lazy_error(PyObject *type, std::string_view message)
{
    PyObject *text = PyUnicode_FromStringAndSize(
        message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) {
        fail_null_object();
    }
    // The value is still the plain message here, not an exception instance; raise_error passes it
    // to the class as its argument. The type's reference is added, so the caller keeps its own.
    return PyError{PyRef::borrow(type), PyRef::steal(text), PyRef()};
}

std::optional<PyError> take_error()
{
    std::optional<PyError> error = fetch_raw();
    if (!error) {
        return error;
    }
    PyObject *failure_type = failure_exception_type();
    // Compares the exact type, so an instance of a subclass of FailureException is returned like
    // any other error.
    if (reinterpret_cast<PyObject *>(Py_TYPE(error->value.get())) != failure_type) {
        return error;
    }
    // Read before the value is released into PyErr_Restore below, which leaves error.value empty.
    std::string message = take_utf8(PyObject_Str(error->value.get()))
                              .value_or("Unwrapped panic from Python code");
    std::fputs(
        "--- FailureException fetched from Python is being resumed as a failure ---\n",
        stderr);
    std::fputs("Python stack trace below:\n", stderr);
    std::fflush(stderr);
    // PyErr_PrintEx prints the pending error, so the error has to go back first. Printing also
    // clears it, and nothing is pending when Failure is thrown.
    PyErr_Restore(error->type.release(), error->value.release(),
                  error->traceback.release());
    PyErr_PrintEx(0);
    throw Failure(std::move(message));
}

PyError normalized(PyError error)
{
    // The round trip through the indicator makes the instance: each path of raise_error sets an
    // error, so the fetch finds one. fetch_raw is used so that a FailureException is returned here
    // and not resumed. An error already pending is overwritten.
    raise_error(std::move(error));
    return std::move(*fetch_raw());
}

PyError take_error_or_system_error()
{
    std::optional<PyError> error = take_error();
    if (error) {
        return std::move(*error);
    }
    return lazy_error(PyExc_SystemError, kNoneSetText);
}

void raise_error(PyError error)
{
    PyObject *type = error.type.get();
    // A traceback or an instance as value means that the error was normalised before, so it goes
    // back unchanged. Otherwise the value is still the argument for the class.
    if (error.traceback || PyExceptionInstance_Check(error.value.get())) {
        PyErr_Restore(error.type.release(), error.value.release(),
                      error.traceback.release());
        return;
    }
    if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    // PyErr_SetObject takes references of its own, so nothing is released here and error drops its
    // three on return.
    PyErr_SetObject(type, error.value.get());
}

void raise_failure(const std::string &text)
{
    PyObject *type = failure_exception_type();
    PyError error = lazy_error(type, text);
    raise_error(std::move(error));
}

PyObject *failure_exception_type()
{
    return failure_exception_slot.get(make_failure_exception);
}

void fail_null_object(std::source_location where)
{
    if (PyErr_Occurred() != nullptr) {
        PyErr_WriteUnraisable(nullptr);
    }
    fail("PyObject pointer is null", where);
}

std::string describe(PyError error)
{
    // Describing lazy_error(PyExc_TypeError, "x") first makes the instance, so the value shows as
    // TypeError('x') and not as 'x'; the traceback is "None".
    error = normalized(std::move(error));
    return "PyErr { type: " + repr_or_mark(error.type.get()) +
           ", value: " + repr_or_mark(error.value.get()) +
           ", traceback: " + formatted_traceback(error.traceback.get()) + " }";
}

std::optional<std::string> utf8_lossy(PyObject *text)
{
    if (!PyUnicode_Check(text)) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes != nullptr) {
        // The bytes belong to the str object, so they are copied out. Using the size keeps text
        // after an embedded null character.
        return std::string(bytes, static_cast<std::size_t>(size));
    }
    PyErr_Clear();  // a lone surrogate: encode by hand
    std::string out;
    const Py_ssize_t length = PyUnicode_GetLength(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        append_utf8(out, PyUnicode_ReadChar(text, i));
    }
    return out;
}

std::optional<std::string> take_utf8(PyObject *text)
{
    PyRef owned = PyRef::steal(text);
    std::optional<std::string> out = owned ? utf8_lossy(owned.get()) : std::nullopt;
    // Also clears the error left by the call that produced a null `text`, which lets callers pass
    // a call's result straight in.
    if (!out) {
        PyErr_Clear();
    }
    return out;
}

std::string type_check_message(PyObject *object, PyTypeObject *target)
{
    const std::string target_name =
        qualified_name(target).value_or("<failed to extract type name>");
    if (object == Py_None) {
        return "'None' is not an instance of '" + target_name + "'";
    }
    const std::string name =
        qualified_name(Py_TYPE(object)).value_or("<failed to extract type name>");
    return "'" + name + "' object is not an instance of '" + target_name + "'";
}

PyError type_check_error(PyObject *object, PyTypeObject *target)
{
    return lazy_error(PyExc_TypeError, type_check_message(object, target));
}

PyObject *interned(OnceSetup<PyObject *> &slot, const char *text)
{
    return slot.get([text] {
        PyObject *name = PyUnicode_FromString(text);
        if (name == nullptr) {
            fail_null_object();
        }
        // Interning may swap `name` for an equal str that already exists, so the pointer is
        // returned only after this call. The slot keeps the reference.
        PyUnicode_InternInPlace(&name);
        return name;
    });
}

}  // namespace native

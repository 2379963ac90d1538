// The module's side of the interpreter: owned references, taking and raising
// interpreter errors, FailureException, the interpreter-attached state, the
// last-resort guard and one-time set-ups that never wait holding the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <patchlevel.h>
// CPython before 3.13 declares its tracemalloc calls without C linkage in C++:
// that header is kept out, and the two calls are declared here instead.
#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030D0000
#define NATIVE_DECLARE_TRACEMALLOC
#define Py_TRACEMALLOC_H
#endif
#include <Python.h>
#ifdef NATIVE_DECLARE_TRACEMALLOC
extern "C" {
PyAPI_FUNC(int) PyTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size);
PyAPI_FUNC(int) PyTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr);
}
#endif

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "failure.hpp"

namespace native {

// Drops one reference: at once while the thread is attached, otherwise onto
// the process-wide queue that the next entry on any thread drains.
void drop_reference(PyObject *object) noexcept;

// One owned (strong) reference, or none.
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject *object) noexcept { return PyRef(object); }
    static PyRef borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef &operator=(PyRef &&other) noexcept
    {
        PyRef(std::move(other)).swap(*this);
        return *this;
    }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef()
    {
        if (object_ != nullptr) {
            drop_reference(object_);
        }
    }

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    PyObject *release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit PyRef(PyObject *object) noexcept : object_(object) {}
    void swap(PyRef &other) noexcept { std::swap(object_, other.object_); }

    PyObject *object_ = nullptr;
};

// An interpreter error taken out of the interpreter: normalised when taken,
// or built lazily from a type and its one argument when made here.
struct PyError {
    PyRef type;
    PyRef value;
    PyRef traceback;
};

// An interpreter error travelling through native code to the boundary. Kept
// apart from Failure: errors are raised unchanged, failures as FailureException.
class ErrorRaised final : public std::exception {
public:
    explicit ErrorRaised(PyError error) noexcept : error_(std::move(error)) {}
    const char *what() const noexcept override { return "interpreter error"; }
    PyError &error() noexcept { return error_; }

private:
    PyError error_;
};

// A lazily built error: `type` with one str argument.
PyError lazy_error(PyObject *type, std::string_view message);

// Takes the pending error (fetched and normalised); none pending gives
// nothing. A pending FailureException is not returned: it is resumed as the
// failure that it carries (two lines, the interpreter's printout, then throws
// Failure without a new report).
std::optional<PyError> take_error();

// An error with its exception instance made (a lazily built one gets it now).
PyError normalized(PyError error);

// The pending error, or SystemError "attempted to fetch exception but none
// was set" when none is pending.
PyError take_error_or_system_error();

// Takes over a new reference; a null one throws the pending error as
// ErrorRaised.
inline PyRef checked(PyObject *object)
{
    if (object == nullptr) {
        throw ErrorRaised(take_error_or_system_error());
    }
    return PyRef::steal(object);
}

// Hands the error to the interpreter as its error indicator.
void raise_error(PyError error);

// Raises FailureException with `text` (creating the class first if needed).
void raise_failure(const std::string &text);

// The class object of FailureException, created on first need.
PyObject *failure_exception_type();

// Fails with "PyObject pointer is null", first writing a pending error as
// unraisable.
[[noreturn]] void fail_null_object(
    std::source_location where = std::source_location::current());

// "PyErr { type: ..., value: ..., traceback: ... }" from the interpreter's
// reprs; a lazily built error is described by the instance it makes.
std::string describe(PyError error);

// UTF-8 of a str, each character that cannot be encoded replaced by U+FFFD.
// Nothing when `text` is no str.
std::optional<std::string> utf8_lossy(PyObject *text);

// utf8_lossy of a new reference, which it takes over; nothing, and no error
// left pending, when the reference is null or no str.
std::optional<std::string> take_utf8(PyObject *text);

// "'{}' object is not an instance of '{}'", or the None form.
std::string type_check_message(PyObject *object, PyTypeObject *target);

// A TypeError carrying type_check_message.
PyError type_check_error(PyObject *object, PyTypeObject *target);

// Counts the module's active entries on this thread; the first entry drains
// the deferred reference drops.
class AttachedScope {
public:
    AttachedScope() noexcept;
    ~AttachedScope();
    AttachedScope(const AttachedScope &) = delete;
    AttachedScope &operator=(const AttachedScope &) = delete;
};

// Armed for a C entry point's whole body: a failure unwinding through it
// cannot be handed to the interpreter anymore, so the process ends.
class LastResortGuard {
public:
    LastResortGuard() noexcept : exceptions_(std::uncaught_exceptions()) {}
    ~LastResortGuard()
    {
        if (std::uncaught_exceptions() > exceptions_) {
            fail("uncaught panic at ffi boundary");  // throws out of a destructor:
                                                     // aborts
        }
    }
    LastResortGuard(const LastResortGuard &) = delete;
    LastResortGuard &operator=(const LastResortGuard &) = delete;

private:
    int exceptions_;
};

// A process-wide value made once under the interpreter lock. A thread that
// finds it missing releases the lock before it waits for the set-up, so no
// thread ever waits on the set-up holding the interpreter lock. A set-up that
// throws stores nothing; the next need runs it again.
template <class T>
class OnceSetup {
public:
    template <class Make>
    const T &get(Make &&make)
    {
        if (!ready_.load(std::memory_order_acquire)) {
            PyThreadState *saved = PyEval_SaveThread();
            std::unique_lock lock(mutex_);
            PyEval_RestoreThread(saved);
            if (!ready_.load(std::memory_order_relaxed)) {
                value_.emplace(make());
                ready_.store(true, std::memory_order_release);
            }
        }
        return *value_;
    }

    bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

// An interned str made once per process.
PyObject *interned(OnceSetup<PyObject *> &slot, const char *text);

}  // namespace native

/*
 * Reaches NumPy's C API at run time through the function table that its multiarray module
 * publishes in a capsule. The first use sets off a chain: the NumPy version gives the module path,
 * the module gives the capsule, and the table is cached once its versions and byte order have been
 * checked. The wrappers then pick entries by fixed index and cast them, so each index and its
 * signature must stay in step. Python errors met while loading end in fail(), so callers of
 * array_api() get no null table to test for.
 */
#include "numpy_access.hpp"

#include <cstdio>

namespace native {

namespace {

// The descriptor's leading fields in the two layouts NumPy has used; only the
// element size is read, at the offset of the running NumPy's layout.
struct DescriptorV1 {
    PyObject_HEAD PyTypeObject *typeobj;
    char kind, type, byteorder, flags;
    int type_num;
    int elsize;
};

// Here flags is wider and sits before elsize. With a 16-byte object header on a 64-bit platform,
// elsize is at offset 40 here but at 32 in DescriptorV1, where this layout keeps flags, so
// choosing the wrong struct reads an unrelated field.
struct DescriptorV2 {
    PyObject_HEAD PyTypeObject *typeobj;
    char kind, type, byteorder, former_flags;
    int type_num;
    std::uint64_t flags;
    npy_intp elsize;
};

constexpr std::uint32_t kCompiledAbiVersion = 0x2000000;
constexpr std::uint32_t kMinimumFeatureVersion = 0xc;
// The last feature version that uses the older descriptor layout: 0x11 still selects DescriptorV1,
// and 0x12 is the first to select DescriptorV2.
constexpr std::uint32_t kNumpy2FeatureVersion = 0x11;

// The setups depend on each other in one direction: the feature version needs the table, and the
// table needs the module name.
OnceSetup<std::string> multiarray_name_slot;
OnceSetup<void **> array_api_slot;
OnceSetup<std::uint32_t> feature_version_slot;

// For a dotted name PyImport_Import returns the submodule itself, not the top-level package, which
// the attribute lookups on the result rely on.
PyRef import(const char *name)
{
    PyRef text = checked(PyUnicode_FromString(name));
    return checked(PyImport_Import(text.get()));
}

[[noreturn]] void throw_error(PyObject *type, const std::string &message)
{
    throw ErrorRaised(lazy_error(type, message));
}

std::string hex(std::uint32_t value)
{
    // A 32-bit value needs at most eight hex digits and a terminator, so the text always fits.
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// NumPy's own NumpyVersion parses the version string, so suffixes need no handling here. "1.26.4"
// gives major 1 and numpy.core; "2.1.0" gives major 2 and numpy._core.
std::string make_multiarray_name()
{
    PyRef numpy = import("numpy");
    PyRef version = checked(PyObject_GetAttrString(numpy.get(), "__version__"));
    PyRef lib = import("numpy.lib");
    PyRef numpy_version = checked(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    PyRef arguments = checked(PyTuple_Pack(1, version.get()));
    PyRef parsed =
        checked(PyObject_Call(numpy_version.get(), arguments.get(), nullptr));
    PyRef major_object = checked(PyObject_GetAttrString(parsed.get(), "major"));
    const long major = PyLong_AsLong(major_object.get());
    // -1 could also be a converted value, so the pending error is checked; a real -1 falls to the
    // range check below.
    if (major == -1 && PyErr_Occurred() != nullptr) {
        throw ErrorRaised(take_error_or_system_error());
    }
    if (major < 0 || major > 255) {
        throw_error(PyExc_OverflowError, "NumPy major version out of range");
    }
    return major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

void **load_array_api()
{
    PyRef multiarray = import(multiarray_module_name().c_str());
    PyRef capsule = checked(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (Py_TYPE(capsule.get()) != &PyCapsule_Type) {
        throw ErrorRaised(type_check_error(capsule.get(), &PyCapsule_Type));
    }
    // The null name matches only a capsule that was itself created without a name.
    auto table = static_cast<void **>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) {
        throw ErrorRaised(take_error_or_system_error());
    }
    const auto abi_version = reinterpret_cast<unsigned (*)()>(table[0])();
    // Only a newer ABI is refused. An older one, such as 0x1000009, goes on to the feature check.
    if (abi_version > kCompiledAbiVersion) {
        throw_error(PyExc_RuntimeError, "module compiled against ABI version 0x" +
                                            hex(kCompiledAbiVersion) +
                                            " but this version of numpy is 0x" +
                                            hex(abi_version));
    }
    const auto feature = reinterpret_cast<unsigned (*)()>(table[211])();
    if (feature < kMinimumFeatureVersion) {
        throw_error(PyExc_RuntimeError,
                    "module was compiled against NumPy C-API version 0x" +
                        hex(kMinimumFeatureVersion) +
                        " (NumPy 1.15) but the running NumPy has C-API version 0x" +
                        hex(feature));
    }
    // Entry 210 reports the byte order NumPy detected, where 1 means little endian.
    if (reinterpret_cast<int (*)()>(table[210])() != 1) {
        throw_error(PyExc_RuntimeError,
                    "module compiled as little endian, but detected different "
                    "endianness at runtime");
    }
    capsule.release();  // kept for the life of the process: the table lives in it
    return table;
}

}  // namespace

const std::string &multiarray_module_name()
{
    return multiarray_name_slot.get(make_multiarray_name);
}

void **array_api()
{
    return array_api_slot.get([] {
        try {
            return load_array_api();
        } catch (ErrorRaised &error) {
            // Turns the Python error into a Failure carrying its description, so at this point the
            // original exception type survives only as text.
            fail("Failed to access NumPy array API capsule: " +
                 describe(std::move(error.error())));
        }
    });
}

std::uint32_t feature_version()
{
    return feature_version_slot.get(
        [] { return reinterpret_cast<unsigned (*)()>(array_api()[211])(); });
}

// Entry 2 is the type object itself, not a function, and the reference is borrowed.
PyTypeObject *ndarray_type()
{
    return static_cast<PyTypeObject *>(array_api()[2]);
}

// Returns a new reference, or an empty PyRef when NumPy fails, so callers must test it.
PyRef descr_from_type(int type_number)
{
    auto make = reinterpret_cast<PyObject *(*)(int)>(array_api()[45]);
    return PyRef::steal(make(type_number));
}

// When data is not null NumPy wraps that memory without copying, so the caller must keep it alive
// as long as the array, for instance through set_base_object().
PyRef new_array_from_descr(PyTypeObject *subtype, PyRef descriptor, int nd,
                           npy_intp *shape, npy_intp *strides, void *data, int flags,
                           PyObject *object)
{
    auto make =
        reinterpret_cast<PyObject *(*)(PyTypeObject *, PyObject *, int, npy_intp *,
                                       npy_intp *, void *, int, PyObject *)>(
            array_api()[94]);
    // The descriptor's reference passes to NumPy, also when it fails.
    return PyRef::steal(
        make(subtype, descriptor.release(), nd, shape, strides, data, flags, object));
}

bool equivalent_types(PyObject *a, PyObject *b)
{
    auto equivalent =
        reinterpret_cast<unsigned char (*)(PyObject *, PyObject *)>(array_api()[182]);
    return equivalent(a, b) != 0;
}

// Returns 0 on success and -1 with a Python error set.
int set_base_object(PyObject *array, PyRef base)
{
    auto set = reinterpret_cast<int (*)(PyObject *, PyObject *)>(array_api()[282]);
    return set(array, base.release());  // steals the base, also on failure
}

std::int64_t descriptor_element_size(PyObject *descriptor)
{
    if (feature_version() > kNumpy2FeatureVersion) {
        return reinterpret_cast<DescriptorV2 *>(descriptor)->elsize;
    }
    return reinterpret_cast<DescriptorV1 *>(descriptor)->elsize;
}

// Accepts two-dimensional float64 arrays, subclasses included, and returns nullopt for them. A
// wrong type, dimension count or element type all give the same type error, which is returned, not
// thrown.
std::optional<PyError> array_type_check(PyObject *object)
{
    PyTypeObject *ndarray = ndarray_type();
    PyTypeObject *type = Py_TYPE(object);
    // nd is read only after the type test has passed, since other objects do not have the array
    // fields.
    if ((type != ndarray && PyType_IsSubtype(type, ndarray) == 0) ||
        array_fields(object)->nd != 2) {
        return type_check_error(object, ndarray);
    }
    PyObject *own_descr = reinterpret_cast<PyObject *>(array_fields(object)->descr);
    if (own_descr == nullptr) {
        fail_null_object();
    }
    // Holds a reference of its own so the descriptor stays alive through the NumPy calls below.
    PyRef descr = PyRef::borrow(own_descr);
    PyRef float64 = descr_from_type(kNpyDouble);
    if (!float64) {
        fail_null_object();
    }
    // Pointer equality settles the usual case cheaply, and the NumPy call covers distinct but
    // equivalent descriptors. A float32 or byte-swapped float64 array fails both.
    if (descr.get() != float64.get() && !equivalent_types(descr.get(), float64.get())) {
        return type_check_error(object, ndarray);
    }
    return std::nullopt;
}

}  // namespace native

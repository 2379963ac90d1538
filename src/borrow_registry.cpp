/*
 * Keeps count of which NumPy arrays are being read or written, so that a borrow is refused while a
 * conflicting one is live. BorrowedArray::convert checks the argument, takes a reference and
 * borrows through the shared record; end() gives the borrow back through the same record. That
 * record comes from a capsule already on the multiarray module or, failing that, from a registry
 * created and published here. This registry files borrows by base address and then by key, under
 * one mutex. Both are computed again on release, so an array's shape, strides and base must not
 * change while it is borrowed.
 */
#include "borrow_registry.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "numpy_access.hpp"

namespace native {

namespace {

// Serves as both the module attribute and the capsule's own name. PyCapsule_New stores the pointer
// without copying the text, so the string must live as long as the capsule.
constexpr const char kCapsuleName[] = "_NATIVE_BORROW_CHECKING_API";

struct KeyHash {
    std::size_t operator()(const BorrowKey &key) const noexcept
    {
        std::size_t h = std::hash<std::uintptr_t>{}(key.start);
        for (std::uintptr_t part :
             {key.end, key.data, static_cast<std::uintptr_t>(key.stride_gcd)}) {
            h ^= std::hash<std::uintptr_t>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                 (h >> 2);
        }
        return h;
    }
};

using KeyCounts = std::unordered_map<BorrowKey, std::int64_t, KeyHash>;

// A count n > 0 is n read-only borrows, -1 one writable borrow; no count is 0
// and no base address is kept without keys.
struct RegistryState {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, KeyCounts> borrows;
};

// The record comes first so that the capsule's pointer addresses it.
struct OwnRegistry {
    BorrowRecord record;
    RegistryState state;
};

OnceSetup<const BorrowRecord *> registry_slot;

// Euclid's algorithm on magnitudes: -24 and 16 give 8. Negating in unsigned arithmetic avoids
// overflow for the lowest value. A zero leaves the other magnitude, and two zeros give 0, which
// keys_conflict handles separately.
std::intptr_t gcd_rule(std::intptr_t x, std::intptr_t s)
{
    std::uintptr_t a = x < 0 ? 0 - static_cast<std::uintptr_t>(x) : x;
    std::uintptr_t b = s < 0 ? 0 - static_cast<std::uintptr_t>(s) : s;
    while (b != 0) {
        a = std::exchange(b, a % b);
    }
    return static_cast<std::intptr_t>(a);
}

bool is_ndarray(PyObject *object)
{
    PyTypeObject *ndarray = ndarray_type();
    return Py_TYPE(object) == ndarray ||
           PyType_IsSubtype(Py_TYPE(object), ndarray) != 0;
}

// Views of one array share this address.
std::uintptr_t base_address(PyObject *array)
{
    PyObject *current = array;
    while (PyObject *base = array_fields(current)->base) {
        if (!is_ndarray(base)) {
            return reinterpret_cast<std::uintptr_t>(base);
        }
        current = base;
    }
    return reinterpret_cast<std::uintptr_t>(current);
}

// The key is the half-open byte range the elements cover, the data pointer and the gcd of the
// strides. A 3 x 4 float64 array with strides 32 and 8 gets data to data + 96 (2 * 32 + 3 * 8 + 8)
// and gcd 8.
BorrowKey borrow_key(PyObject *array)
{
    const PyArrayObject_fields *fields = array_fields(array);
    const auto data = reinterpret_cast<std::uintptr_t>(fields->data);
    const int nd = fields->nd;
    // Handled first because an array without dimensions has no strides[0] to read.
    if (nd == 0) {
        return {data, data, data, 1};
    }
    std::intptr_t gcd = fields->strides[0];
    for (int i = 1; i < nd; ++i) {
        gcd = gcd_rule(gcd, fields->strides[i]);
    }
    // A zero length must be caught before the offsets below, where (0 - 1) * stride would move a
    // bound the wrong way.
    for (int i = 0; i < nd; ++i) {
        if (fields->dimensions[i] == 0) {
            return {data, data, data, gcd};
        }
    }
    std::intptr_t lower = 0;
    std::intptr_t upper = 0;
    for (int i = 0; i < nd; ++i) {
        // Offset of the last element along this axis. A negative stride puts it below the data
        // pointer, so it widens the lower bound instead of the upper.
        const std::intptr_t offset = (fields->dimensions[i] - 1) * fields->strides[i];
        (offset < 0 ? lower : upper) += offset;
    }
    // So far upper marks where the last element begins; adding the element size makes the end
    // exclusive.
    upper += descriptor_element_size(reinterpret_cast<PyObject *>(fields->descr));
    return {data + lower, data + upper, data, gcd};
}

// One more borrow of `array`: a writable one conflicts with every overlapping
// borrow, a read-only one only with writable ones.
int acquire(void *opaque, PyObject *array, bool writable) noexcept
{
    auto &state = *static_cast<RegistryState *>(opaque);
    const std::uintptr_t base = base_address(array);
    const BorrowKey key = borrow_key(array);
    std::lock_guard lock(state.mutex);
    // A new base address starts with no keys, which nothing below refuses.
    KeyCounts &keys = state.borrows[base];
    // Borrows with an equal key share one count. The limit is refused so that the count cannot
    // overflow into the negative values that mean writable.
    if (auto found = keys.find(key); found != keys.end()) {
        if (writable || found->second < 0 ||
            found->second == std::numeric_limits<std::int64_t>::max()) {
            return -1;
        }
        ++found->second;
        return 0;
    }
    // A new reader is tested only against writable entries, a new writer against all of them.
    for (const auto &[other, count] : keys) {
        if ((writable || count < 0) && keys_conflict(key, other)) {
            return -1;
        }
    }
    keys.emplace(key, writable ? -1 : 1);
    return 0;
}

// A read-only release that matches no read-only borrow changes nothing; a
// writable release drops the key whatever its count.
void release(void *opaque, PyObject *array, bool writable) noexcept
{
    auto &state = *static_cast<RegistryState *>(opaque);
    const std::uintptr_t base = base_address(array);
    const BorrowKey key = borrow_key(array);
    std::lock_guard lock(state.mutex);
    auto entry = state.borrows.find(base);
    if (entry == state.borrows.end()) {
        return;
    }
    KeyCounts &keys = entry->second;
    auto found = keys.find(key);
    if (found == keys.end() || (!writable && found->second <= 0)) {
        return;
    }
    // The writable test comes first, so the count is decremented for readers only: 2 becomes 1 and
    // stays, 1 becomes 0 and is erased. Dropping an emptied base entry keeps the map from growing
    // with every array seen.
    if (writable || --found->second == 0) {
        keys.erase(found);
        if (keys.empty()) {
            state.borrows.erase(entry);
        }
    }
}

int own_acquire(void *opaque, PyObject *array) noexcept
{
    return acquire(opaque, array, false);
}

int own_acquire_mut(void *opaque, PyObject *array) noexcept
{
    // An array NumPy marks as read-only gets -2, distinct from the -1 of a conflict. Nothing is
    // recorded, so there is nothing to release.
    if ((array_fields(array)->flags & kNpyArrayWriteable) == 0) {
        return -2;
    }
    return acquire(opaque, array, true);
}

void own_release(void *opaque, PyObject *array) noexcept
{
    release(opaque, array, false);
}

void own_release_mut(void *opaque, PyObject *array) noexcept
{
    release(opaque, array, true);
}

void destroy_own_registry(PyObject *capsule)
{
    delete static_cast<OwnRegistry *>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyRef publish_own_registry(PyObject *multiarray)
{
    auto *own = new OwnRegistry{};
    // The record points at the state inside the same heap object, so that object must stay where
    // it is.
    own->record = {1,           &own->state,    own_acquire, own_acquire_mut,
                   own_release, own_release_mut};
    PyObject *capsule = PyCapsule_New(own, kCapsuleName, destroy_own_registry);
    // Until the capsule exists nothing else owns the registry, so it is deleted by hand here. From
    // then on the capsule's destructor does it, also when setting the attribute fails.
    if (capsule == nullptr) {
        delete own;
        throw ErrorRaised(take_error_or_system_error());
    }
    PyRef owned = PyRef::steal(capsule);
    if (PyObject_SetAttrString(multiarray, kCapsuleName, capsule) != 0) {
        throw ErrorRaised(take_error_or_system_error());
    }
    return owned;
}

const BorrowRecord *load_registry()
{
    PyRef name = checked(PyUnicode_FromString(multiarray_module_name().c_str()));
    PyRef multiarray = checked(PyImport_Import(name.get()));
    PyRef capsule =
        PyRef::steal(PyObject_GetAttrString(multiarray.get(), kCapsuleName));
    if (!capsule) {
        // The failed lookup leaves a Python exception set, which must be cleared before further
        // Python calls.
        PyErr_Clear();
        capsule = publish_own_registry(multiarray.get());
    } else if (Py_TYPE(capsule.get()) != &PyCapsule_Type) {
        throw ErrorRaised(type_check_error(capsule.get(), &PyCapsule_Type));
    }
    auto *record = static_cast<const BorrowRecord *>(
        PyCapsule_GetPointer(capsule.get(), kCapsuleName));
    if (record == nullptr) {
        throw ErrorRaised(take_error_or_system_error());
    }
    // Any version other than 0 is accepted, so later ones must keep the six fields in place.
    if (record->version == 0) {
        throw ErrorRaised(lazy_error(
            PyExc_TypeError, "version " + std::to_string(record->version) +
                                 " of the borrow checking API is not supported"));
    }
    capsule.release();  // kept for the life of the process: the record lives in it
    return record;
}

}  // namespace

const BorrowRecord &borrow_registry()
{
    return *registry_slot.get([] {
        try {
            return load_registry();
        } catch (ErrorRaised &error) {
            fail("Internal borrow checking API error: " +
                 describe(std::move(error.error())));
        }
    });
}

// Ranges that merely touch do not overlap. Otherwise a shared element needs data pointers a
// multiple of the common gcd apart: two columns of an N x 2 float64 array have stride 16 and start
// 8 bytes apart, and 8 % 16 is not 0, so they do not conflict.
bool keys_conflict(const BorrowKey &key, const BorrowKey &other)
{
    if (other.start >= key.end || key.start >= other.end) {
        return false;
    }
    const std::intptr_t g = gcd_rule(key.stride_gcd, other.stride_gcd);
    const std::uintptr_t d =
        key.data > other.data ? key.data - other.data : other.data - key.data;
    // Both strides all zero: each array is one element, and the ranges overlap.
    if (g == 0) {
        return true;
    }
    return d % static_cast<std::uintptr_t>(g) == 0;
}

BorrowedArray &BorrowedArray::operator=(BorrowedArray &&other) noexcept
{
    // The current borrow must end before array_ is overwritten, or its count would stay in the
    // registry with no owner left to release it.
    end();
    array_ = std::move(other.array_);
    return *this;
}

BorrowedArray BorrowedArray::convert(PyObject *argument)
{
    // The type check has to come first, since acquiring reads the argument's ndarray fields
    // directly.
    if (std::optional<PyError> refused = array_type_check(argument)) {
        throw ErrorRaised(std::move(*refused));
    }
    PyRef array = PyRef::borrow(argument);
    const BorrowRecord &record = borrow_registry();
    const int answer = record.acquire(record.state, argument);
    // Only a granted borrow becomes a BorrowedArray. On the other answers just the reference is
    // dropped, so no release is sent for a borrow that was never made.
    if (answer == 0) {
        return BorrowedArray(std::move(array));
    }
    if (answer == -1) {
        fail(
            unexpected_error_text("BorrowError: the array's memory is borrowed "
                                  "writable by other native code"));
    }
    fail("Unexpected return code " + std::to_string(answer) +
         " from borrow checking API");
}

void BorrowedArray::end() noexcept
{
    if (!array_) {
        return;
    }
    const BorrowRecord &record = borrow_registry();  // in place since the borrow
    // Release reads the array's fields to rebuild its key, so the reference may go only
    // afterwards. Clearing array_ turns a second call into a no-op.
    record.release(record.state, array_.get());
    array_ = PyRef();
}

}  // namespace native

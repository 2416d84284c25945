// Option conversion. `PlainDataReader` tests an object's type (exact
// built-in types first, then the general tests in their fixed order: bool
// before int, str before sequence, bytes refused) and recurses at most
// `kMaxPlainDataDepth` containers deep, handing what it reads to a builder:
// `VarsBuilder` makes the runtime values of `vars` in the same pass,
// `JsonBuilder` the JSON values of everything else. The converters then read
// the result member by member in the byte order of the keys, which is also
// the order in which their errors are found.
#include "python/options.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/debug_form.h"
#include "core/error.h"
#include "core/lib.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace kym::py {
namespace {

using Json = nlohmann::json;

// ---- Reading plain data --------------------------------------------------------

// Clears the pending exception, unless it is one that must reach the caller
// as it is (an int subclass's own `__rshift__` may raise anything).
void clear_ordinary_error() {
  if (!pending_exception_is_ordinary()) throw PythonErrorRaised();
  PyErr_Clear();
}

// Whether an integer that does not fit 64 bits still fits 128.
bool fits_128_bits(PyObject* integer) {
  PyRef shift(PyLong_FromLong(64));
  PyRef high(shift ? PyNumber_Rshift(integer, shift.get()) : nullptr);
  if (!high) {
    clear_ordinary_error();
    return false;
  }
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(high.get(), &overflow);
  if (PyErr_Occurred()) clear_ordinary_error();
  if (overflow == 0) return true;
  if (overflow < 0) return false;
  PyLong_AsUnsignedLongLong(high.get());
  if (!PyErr_Occurred()) return true;
  clear_ordinary_error();
  return false;
}

std::string qualified_type_name(PyObject* object) {
  PyRef name(PyType_GetQualName(Py_TYPE(object)));
  const std::optional<std::string_view> text =
      name ? utf8_view(name.get()) : std::optional<std::string_view>();
  if (!text) {
    PyErr_Clear();
    return "unknown";
  }
  return std::string(*text);
}

/// Reads plain Python data and hands each value to `Builder`, which makes
/// its own kind of value (`Builder::Item`) of it. A failure gives nothing
/// and leaves its text in `error`; running out of memory, the interpreter's
/// MemoryError included, throws `std::bad_alloc` instead, and an exception
/// raised by the data that is not an `Exception` throws `PythonErrorRaised`
/// with it still set. A builder may throw too, to end the read at once.
///
/// A builder offers `null`, `boolean`, `unsigned_number`, `signed_number`,
/// `finite_number` and `text` (the `str` and its UTF-8 text), each giving an
/// `Item`; `array(depth, expected size)`, `push` and `finish` for arrays;
/// `object(depth, expected size)`, `key_text` (the UTF-8 text of a `str`
/// key, or nothing with the exception set), `add` (key object, its text,
/// item), `add_text` (key object, its text, then the value as `text` takes
/// it) and `finish` for objects; and it may offer `next_slot`, `filled` and
/// `set_text` (slot, then the value as `text` takes it), to take the scalar
/// members of an object whose keys it knows straight into their places.
template <typename Builder>
class PlainDataReader {
 public:
  using Item = typename Builder::Item;

  PlainDataReader(Builder& builder, std::string& error) : builder_(builder), error_(error) {}

  /// Reads `object` at `depth`. `held_elsewhere` tells that something other
  /// than the container it was found in holds it, so that the data may
  /// refer to it again.
  std::optional<Item> read(PyObject* object, std::size_t depth, bool held_elsewhere = false) {
    // The exact built-in types first: nearly all real data, one comparison each.
    PyTypeObject* const type = Py_TYPE(object);
    if (type == &PyDict_Type)
      return read_container<&PlainDataReader::read_dict>(object, depth, held_elsewhere);
    if (type == &PyList_Type)
      return read_container<&PlainDataReader::read_list>(object, depth, held_elsewhere);
    if (type == &PyUnicode_Type) return read_text(object);
    if (type == &PyLong_Type) return read_int(object);
    if (type == &PyBool_Type) return builder_.boolean(object == Py_True);
    if (type == &PyFloat_Type) return read_float(object);
    if (type == &PyTuple_Type)
      return read_container<&PlainDataReader::read_tuple>(object, depth, held_elsewhere);
    // Then every kind in the order that settles the overlapping ones.
    if (object == Py_None) return builder_.null();
    // Reading any of these may run Python code, which may change data read
    // before: no container read so far is taken as it was from here on.
    ++generation_;
    if (PyBool_Check(object)) return builder_.boolean(object == Py_True);
    if (PyLong_Check(object)) return read_int(object);
    // A subclass's own `__len__` is asked first, as `list()` asks it.
    if (PyList_Check(object)) {
      return length_allows_reading(object) ? read_list(object, depth) : fail_with_exception();
    }
    if (PyTuple_Check(object)) {
      return length_allows_reading(object) ? read_tuple(object, depth) : fail_with_exception();
    }
    if (PyDict_Check(object)) return read_dict(object, depth);
    if (PyUnicode_Check(object)) return read_text(object);
    if (PyBytes_Check(object) || PyByteArray_Check(object)) {
      return fail("invalid type: byte array, expected any valid JSON value");
    }
    if (PyFloat_Check(object)) return read_float(object);
    if (PyAnySet_Check(object)) return read_iterable(object, depth, size_of(PySet_Size(object)));
    return read_abc(object, depth);
  }

 private:
  std::nullopt_t fail(std::string message) {
    error_ = std::move(message);
    return std::nullopt;
  }
  // Fails with the pending Python exception's text. A MemoryError is not a
  // fault of the data and leaves as memory exhaustion; an exception that is
  // not an `Exception` (a Ctrl-C, say) is no fault of it either, and leaves
  // as it was raised.
  std::nullopt_t fail_with_exception() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    if (!pending_exception_is_ordinary()) throw PythonErrorRaised();
    return fail(take_exception_text());
  }
  /// How many items ahead of the one being read a list's item is fetched.
  static constexpr Py_ssize_t kReadAhead = 8;
  static bool too_deep(std::size_t depth) { return depth >= kMaxPlainDataDepth; }
  // Whether `object` is a text, number, boolean or None of the built-in types.
  static bool is_plain_scalar(PyObject* object) {
    PyTypeObject* const type = Py_TYPE(object);
    return type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyLong_Type ||
           type == &PyBool_Type || object == Py_None;
  }
  std::nullopt_t fail_too_deep() {
    return fail("data nesting exceeds maximum depth of " + std::to_string(kMaxPlainDataDepth));
  }
  static std::size_t size_of(Py_ssize_t size) {
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }

  std::optional<Item> read_int(PyObject* object) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (number == -1 && PyErr_Occurred()) return fail_with_exception();
    if (overflow == 0) {
      if (number >= 0) return builder_.unsigned_number(static_cast<std::uint64_t>(number));
      return builder_.signed_number(static_cast<std::int64_t>(number));
    }
    if (overflow > 0) {
      const unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(object);
      if (!PyErr_Occurred()) return builder_.unsigned_number(unsigned_number);
      PyErr_Clear();
    }
    if (fits_128_bits(object)) return fail("JSON number out of range");
    return fail("integer too large to convert: more than 128 bits");
  }

  std::optional<Item> read_float(PyObject* object) {
    const double number = PyFloat_AsDouble(object);
    if (number == -1.0 && PyErr_Occurred()) return fail_with_exception();
    if (!std::isfinite(number)) return builder_.null();
    return builder_.finite_number(number);
  }

  std::optional<Item> read_text(PyObject* object) {
    const std::optional<std::string_view> text = utf8_view(object);
    if (!text) return fail_with_exception();
    return builder_.text(object, *text);
  }

  std::optional<Item> read_list(PyObject* list, std::size_t depth) {
    if (too_deep(depth)) return fail_too_deep();
    reach(depth);
    Py_ssize_t size = PyList_Size(list);
    auto array = builder_.array(depth, size_of(size));
    // The size is read again on each step, once the item is let go: a custom
    // item may change the list while it is read, or when it is released.
    for (Py_ssize_t index = 0; index < size; ++index, size = PyList_Size(list)) {
      // The items are scattered through memory: the one read a few steps on
      // is fetched meanwhile.
      if (index + kReadAhead < size) __builtin_prefetch(PyList_GetItem(list, index + kReadAhead));
      PyObject* const raw_item = PyList_GetItem(list, index);
      if (raw_item == nullptr) return fail_with_exception();
      const bool held_elsewhere = Py_REFCNT(raw_item) > 1;
      PyRef item = PyRef::borrow(raw_item);
      // Most lists of data are lists of dicts, each held by the list alone.
      std::optional<Item> converted = Py_TYPE(raw_item) == &PyDict_Type && !held_elsewhere
                                          ? read_dict(raw_item, depth + 1)
                                          : read(raw_item, depth + 1, held_elsewhere);
      if (!converted) return std::nullopt;
      builder_.push(array, std::move(*converted));
    }
    return builder_.finish(array);
  }

  std::optional<Item> read_tuple(PyObject* tuple, std::size_t depth) {
    if (too_deep(depth)) return fail_too_deep();
    reach(depth);
    const Py_ssize_t size = PyTuple_Size(tuple);
    auto array = builder_.array(depth, size_of(size));
    for (Py_ssize_t index = 0; index < size; ++index) {
      PyObject* item = PyTuple_GetItem(tuple, index);
      if (item == nullptr) return fail_with_exception();
      std::optional<Item> converted = read(item, depth + 1, Py_REFCNT(item) > 1);
      if (!converted) return std::nullopt;
      builder_.push(array, std::move(*converted));
    }
    return builder_.finish(array);
  }

  std::optional<Item> read_iterable(PyObject* iterable, std::size_t depth, std::size_t expected) {
    if (too_deep(depth)) return fail_too_deep();
    reach(depth);
    if (!length_allows_reading(iterable)) return fail_with_exception();
    PyRef iterator(PyObject_GetIter(iterable));
    if (!iterator) return fail_with_exception();
    auto array = builder_.array(depth, expected);
    while (PyRef item{PyIter_Next(iterator.get())}) {
      ++generation_;  // the iterator may have run Python code
      std::optional<Item> converted = read(item.get(), depth + 1);
      if (!converted) return std::nullopt;
      builder_.push(array, std::move(*converted));
    }
    if (PyErr_Occurred()) return fail_with_exception();
    return builder_.finish(array);
  }

  /// Whether the builder takes a member's value in place (`next_slot`,
  /// `filled`, `set_text`).
  static constexpr bool kFillsSlots =
      requires(Builder & builder, typename Builder::Object& object) {
    builder.next_slot(object, nullptr);
  };
  enum class Fill { Done, Declined, Failed };

  // Converts a text, number, boolean or None of the built-in types into
  // `slot`, running no Python code. Declines, writing nothing, any other
  // value and an integer outside 64 bits, left to the general path and its
  // messages; fails with the exception set when the text cannot be UTF-8.
  Fill fill(Item& slot, PyObject* value) {
    PyTypeObject* const type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
      Py_ssize_t size = 0;
      const char* const data = PyUnicode_AsUTF8AndSize(value, &size);
      if (data == nullptr) return Fill::Failed;
      builder_.set_text(slot, value, std::string_view(data, static_cast<std::size_t>(size)));
      return Fill::Done;
    }
    if (type == &PyLong_Type) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return Fill::Declined;
      }
      slot = number >= 0 ? builder_.unsigned_number(static_cast<std::uint64_t>(number))
                         : builder_.signed_number(static_cast<std::int64_t>(number));
      return Fill::Done;
    }
    if (type == &PyBool_Type) {
      slot = builder_.boolean(value == Py_True);
      return Fill::Done;
    }
    if (type == &PyFloat_Type) {
      const double number = PyFloat_AsDouble(value);
      if (number == -1.0 && PyErr_Occurred()) return Fill::Failed;
      slot = std::isfinite(number) ? builder_.finite_number(number) : builder_.null();
      return Fill::Done;
    }
    if (value != Py_None) return Fill::Declined;
    slot = builder_.null();
    return Fill::Done;
  }

  // Adds `key: value` to `object`; false when the conversion failed.
  template <typename Object>
  bool add_member(Object& object, PyObject* key, PyObject* value, std::size_t depth,
                  bool held_elsewhere) {
    if (Py_TYPE(key) != &PyUnicode_Type && !PyUnicode_Check(key)) {
      fail("unexpected type: " + wrong_type_text(key, "str"));
      return false;
    }
    const std::optional<std::string_view> name = builder_.key_text(object, key);
    if (!name) {
      fail_with_exception();
      return false;
    }
    // Texts and floats, the commonest members, go straight in.
    PyTypeObject* const type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
      const std::optional<std::string_view> text = utf8_view(value);
      if (!text) {
        fail_with_exception();
        return false;
      }
      builder_.add_text(object, key, *name, value, *text);
      return true;
    }
    if (type == &PyFloat_Type) {
      const double number = PyFloat_AsDouble(value);
      if (number == -1.0 && PyErr_Occurred()) {
        fail_with_exception();
        return false;
      }
      builder_.add(object, key, *name,
                   std::isfinite(number) ? builder_.finite_number(number) : builder_.null());
      return true;
    }
    std::optional<Item> converted = read(value, depth + 1, held_elsewhere);
    if (!converted) return false;
    builder_.add(object, key, *name, std::move(*converted));
    return true;
  }

  std::optional<Item> read_dict(PyObject* dict, std::size_t depth) {
    if (too_deep(depth)) return fail_too_deep();
    reach(depth);
    const std::size_t size = size_of(PyDict_Size(dict));
    auto object = builder_.object(depth, size);
    Py_ssize_t pos = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    // Members put in place so far; once all are, no Python code has run
    // since the size was read, so the dict has no other member to give.
    std::size_t placed = 0;
    while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
      if constexpr (kFillsSlots) {
        // The next key of the object's shape, checked already: a scalar
        // value goes straight into its place in the table.
        if (Item* const slot = builder_.next_slot(object, raw_key)) {
          const Fill filled = fill(*slot, raw_value);
          if (filled == Fill::Done) {
            builder_.filled(object);
            if (++placed == size) break;
            continue;
          }
          if (filled == Fill::Failed) {
            fail_with_exception();
            return std::nullopt;
          }
        }
      }
      // Reading a built-in text or number runs no Python code, so nothing
      // can edit the dict meanwhile; any other value is read with both held
      // strongly. (Not touching the reference counts of the commonest
      // members spares writing to every one of those objects.)
      if (Py_TYPE(raw_key) == &PyUnicode_Type && is_plain_scalar(raw_value)) {
        if (!add_member(object, raw_key, raw_value, depth, false)) return std::nullopt;
        continue;
      }
      const bool held_elsewhere = Py_REFCNT(raw_value) > 1;
      PyRef key = PyRef::borrow(raw_key);
      PyRef value = PyRef::borrow(raw_value);
      if (!add_member(object, key.get(), value.get(), depth, held_elsewhere)) return std::nullopt;
    }
    return builder_.finish(object);
  }

  std::optional<Item> read_mapping(PyObject* mapping, std::size_t depth) {
    if (too_deep(depth)) return fail_too_deep();
    reach(depth);
    PyRef keys(PyMapping_Keys(mapping));
    if (!keys) return fail_with_exception();
    PyRef iterator(PyObject_GetIter(keys.get()));
    if (!iterator) return fail_with_exception();
    const std::size_t expected = PyList_Check(keys.get()) ? size_of(PyList_Size(keys.get())) : 0;
    auto object = builder_.object(depth, expected);
    while (PyRef key{PyIter_Next(iterator.get())}) {
      PyRef value(PyObject_GetItem(mapping, key.get()));
      ++generation_;  // the mapping may have run Python code
      if (!value) return fail_with_exception();
      if (!add_member(object, key.get(), value.get(), depth, false)) return std::nullopt;
    }
    if (PyErr_Occurred()) return fail_with_exception();
    return builder_.finish(object);
  }

  std::optional<Item> read_abc(PyObject* object, std::size_t depth) {
    const int sequence = is_abc_instance(object, sequence_abc_, "Sequence");
    if (sequence < 0) return fail_with_exception();
    if (sequence == 1) return read_iterable(object, depth, 0);
    const int mapping = is_abc_instance(object, mapping_abc_, "Mapping");
    if (mapping < 0) return fail_with_exception();
    if (mapping == 1) return read_mapping(object, depth);
    return fail("unsupported type " + qualified_type_name(object));
  }

  // Whether `object` is an instance of collections.abc.<name> (looked up
  // once per read into `abc`); -1 on error.
  static int is_abc_instance(PyObject* object, PyRef& abc, const char* name) {
    if (!abc) {
      PyRef module(PyImport_ImportModule("collections.abc"));
      if (!module) return -1;
      abc.reset(PyObject_GetAttrString(module.get(), name));
      if (!abc) return -1;
    }
    return PyObject_IsInstance(object, abc.get());
  }

  /// Whether the builder keeps the items of containers that the data
  /// refers to again (`kKeepsContainers`, `made` and `kept`).
  static constexpr bool kKeeps = requires { Builder::kKeepsContainers; };

  /// Notes that a container lies `depth` deep.
  void reach(std::size_t depth) noexcept { reached_ = std::max(reached_, depth); }

  /// Reads a dict, list or tuple of the built-in types with `Read`. When
  /// the data may refer to it again and the builder keeps items, the item
  /// made for it is kept and given again when it is met again: once read
  /// whole, unless Python code ran meanwhile (a custom object's conversion
  /// may change it), and where it reaches no deeper than the values may be.
  /// Anything else is read anew, with every check and failure of a first
  /// read. A kept container is held until the read ends, so that its
  /// address never comes to name another object.
  template <std::optional<Item> (PlainDataReader::*Read)(PyObject*, std::size_t)>
  std::optional<Item> read_container(PyObject* object, std::size_t depth, bool held_elsewhere) {
    if constexpr (kKeeps) {
      if (held_elsewhere) return read_keeping<Read>(object, depth);
    }
    return (this->*Read)(object, depth);
  }

  template <std::optional<Item> (PlainDataReader::*Read)(PyObject*, std::size_t)>
  [[gnu::noinline]] std::optional<Item> read_keeping(PyObject* object, std::size_t depth) {
    if (!kept_.empty()) {
      const auto found = kept_.find(object);
      if (found != kept_.end() && found->second.generation == generation_ &&
          depth + found->second.height <= kMaxValueDepth) {
        reach(depth + found->second.height);
        return found->second.item;
      }
    }
    const std::uint64_t generation = generation_;
    const std::size_t made = builder_.made();
    const std::size_t outer_reach = std::exchange(reached_, depth);
    std::optional<Item> item = (this->*Read)(object, depth);
    const std::size_t height = reached_ - depth;
    reach(outer_reach);
    if (item && generation == generation_ && builder_.made() - made >= Builder::kKeptBytes) {
      builder_.kept();
      kept_.insert_or_assign(object, Kept{PyRef::borrow(object), *item, generation, height});
    }
    return item;
  }

  /// A container's item, kept with the read's generation when it was made
  /// and how many containers deep below it its items reach.
  struct Kept {
    PyRef object;
    Item item;
    std::uint64_t generation;
    std::size_t height;
  };

  Builder& builder_;
  std::string& error_;
  PyRef sequence_abc_;
  PyRef mapping_abc_;
  /// Counts the points at which Python code may have run.
  std::uint64_t generation_ = 0;
  /// The deepest container met in the part of the data being read.
  std::size_t reached_ = 0;
  std::unordered_map<PyObject*, Kept> kept_;
};

// ---- Runtime values --------------------------------------------------------------

// ---- What the values take ------------------------------------------------------
// Measured as the store holds them: a record in the store's chunks takes
// its size rounded to the chunks' unit; a block of its own on the heap
// (an array's items, an object's index or long key) takes what the C
// library's allocator gives for it, a word more rounded to 16 bytes, 32 at
// least; a record that the store must destroy takes a slot (up to 16
// bytes, as that list doubles) in its list of them. A number, boolean,
// null or short text takes only its 16 bytes in its array or object. The
// read's own lists (the members of objects being read, the shapes, the
// texts and containers kept) are charged as they grow, and so are the
// variables' table: growth is counted, not only what the values hold at
// the end. (A store's chunk may leave a tail that no record fitted in,
// never more than a quarter of the chunk; it is not counted.)
constexpr std::size_t in_store(std::size_t bytes) noexcept {
  return (bytes + Record::kChunkUnit - 1) / Record::kChunkUnit * Record::kChunkUnit;
}
constexpr std::size_t on_heap(std::size_t bytes) noexcept {
  if (bytes == 0) return 0;
  return std::max<std::size_t>(32, (bytes + sizeof(void*) + 15) / 16 * 16);
}
constexpr std::size_t kCleanupBytes = 2 * sizeof(Record*);
constexpr std::size_t text_bytes(std::size_t size) noexcept {
  return in_store(sizeof(TextRecord) + size);
}
constexpr std::size_t kArrayRecordBytes = in_store(sizeof(ArrayRecord)) + kCleanupBytes;
constexpr std::size_t items_bytes(std::size_t count) noexcept {
  return on_heap(count * sizeof(Value));
}
/// An object's table of `capacity` entries whose long keys take
/// `key_bytes` on the heap: its record, its index, its keys.
std::size_t table_bytes(std::size_t capacity, std::size_t key_bytes) {
  const std::size_t index = on_heap(NameIndex::bytes_for(capacity));
  const std::size_t cleanup = index + key_bytes > 0 ? kCleanupBytes : 0;
  return in_store(sizeof(ObjectRecord) + capacity * sizeof(ValueObject::value_type)) + index +
         key_bytes + cleanup;
}
/// A variable in the caller's table of them: its node, and its name when
/// the string cannot hold it inside.
std::size_t variable_bytes(std::size_t name_size) noexcept {
  constexpr std::size_t kNodeHeader = 4 * sizeof(void*);
  constexpr std::size_t kInlineName = 15;
  return on_heap(kNodeHeader + sizeof(VarOverrides::value_type)) +
         (name_size > kInlineName ? on_heap(name_size + 1) : 0);
}
/// An entry of a table by object (a shared text, a kept container): its
/// node and its share of the buckets, which double.
constexpr std::size_t kKeptEntryBytes = on_heap(sizeof(void*) + sizeof(PyObject*) + sizeof(PyRef) +
                                                sizeof(Value) + 2 * sizeof(std::uint64_t)) +
                                        2 * sizeof(void*);

/// Thrown when the values made for `vars` pass `kMaxVarsBytes`.
struct VarsOverBudget {};

/// Builds the runtime values of `vars`. An object's values gather on a
/// stack shared by the whole read, are put in key order and moved once into
/// a record of the right size, so an object costs its record and nothing
/// else; records, and the long texts and arrays, go into the call's store.
///
/// The objects at one depth mostly have the same keys in the same order
/// (mostly the same key objects, as CPython shares the keys of a literal or
/// of equal interned texts): the last few such shapes are kept with their
/// key texts and key order, and an object read against one (the newest with
/// as many keys) that matches it needs neither its keys' texts read again
/// (when they are the same objects) nor its keys kept nor sorted. Its table
/// is made as a copy of the shape's keys with null values, and each member
/// read is put straight into its place there.
///
/// Depths count from the `vars` object itself (0), whose members are
/// variables at value depth 0: a container at depth d holds values at value
/// depth d. One nested deeper than values may be is noted, not refused: the
/// caller refuses it only after the checks that come first.
///
/// A long text is made once per `str` object, however often the data refers
/// to it, and shared by every value that does; so is a dict, list or tuple
/// (the reader keeps it). What is made is charged, as it is made, to
/// `kMaxVarsBytes` for the memory it takes (see "What the values take"
/// below), and so is the memory of the read itself; past it the read ends
/// with `VarsOverBudget`.
class VarsBuilder {
 public:
  using Item = Value;

  explicit VarsBuilder(ValueStore& store) noexcept : store_(store) {}

  /// The reader keeps the value of a container that the data refers to
  /// again when it took at least `kKeptBytes` to make: a smaller one is made
  /// again for each reference, at most 16 times the 8-byte reference the
  /// caller holds, as a short text is.
  static constexpr bool kKeepsContainers = true;
  static constexpr std::size_t kKeptBytes = 128;
  /// Bytes made so far, as `charge` counts them.
  std::size_t made() const noexcept { return made_; }
  /// Charges the entry in which the reader keeps a container's value.
  void kept() { charge(kKeptEntryBytes); }

  /// Texts longer than this are remembered by their `str` object; shorter
  /// ones are copied for each reference. Copying up to 128 bytes costs about
  /// what looking the object up would, so the common short texts (names,
  /// labels) pay nothing for the sharing; and such a copy with its 24-byte
  /// record costs at most 19 times the 8-byte reference the caller holds.
  static constexpr std::size_t kSharedTextBytes = 128;

 private:
  struct Shape;

 public:
  struct Array {
    ValueArray items;
    std::size_t depth;
  };

  /// An object under construction, read against one of its depth's shapes.
  /// While its keys are those of the shape (the first `count_` of them)
  /// they are not kept, and when it has as many members as the shape its
  /// values go straight into `table_`, whose keys are in place already;
  /// otherwise its values are those on the stack from `values_start_` up.
  /// From the first key that differs from the shape all are kept, from
  /// `keys_start_` up, and all values are on the stack. Whatever is left on
  /// the stacks when it ends (after a failure, or once `finish` took them)
  /// is dropped.
  class Object {
   public:
    Object(VarsBuilder& builder, std::size_t depth, Shape& shape, ValueObject* table) noexcept
        : builder_(builder),
          values_start_(builder.values_.size()),
          keys_start_(builder.keys_.size()),
          depth_(depth),
          shape_(&shape),
          table_(table) {
      if (table != nullptr) {
        shape_keys_ = shape.keys.data();
        shape_texts_ = shape.texts.data();
        shape_rank_ = shape.rank.data();
      }
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    // While its table is in place an object has put nothing on the stacks.
    ~Object() {
      if (table_ == nullptr) builder_.drop_members(values_start_, keys_start_);
    }

   private:
    friend class VarsBuilder;
    VarsBuilder& builder_;
    std::size_t values_start_;
    std::size_t keys_start_;
    std::size_t depth_;
    /// The shape the object is read against, one of its depth's.
    Shape* shape_;
    ValueObject* table_;
    // While `table_` is set: the keys of the shape, their texts and the
    // position of each in the table. (A shape changes only once an object
    // of its depth is finished.)
    const PyRef* shape_keys_ = nullptr;
    const std::string_view* shape_texts_ = nullptr;
    const std::uint32_t* shape_rank_ = nullptr;
    std::size_t count_ = 0;
    bool in_shape_ = true;
  };

  Value null() { return Value::null(); }
  Value boolean(bool b) { return Value::boolean(b); }
  Value unsigned_number(std::uint64_t x) { return Value::number(static_cast<double>(x)); }
  Value signed_number(std::int64_t x) { return Value::number(static_cast<double>(x)); }
  Value finite_number(double x) { return Value::number(x); }
  Value text(PyObject* source, std::string_view text) {
    if (text.size() > kSharedTextBytes) return shared_text(source, text);
    if (text.size() > kInlineStringBytes) charge(text_bytes(text.size()));
    return store_.string(text);
  }

  Array array(std::size_t depth, std::size_t expected) {
    charge(kArrayRecordBytes + items_bytes(expected));
    Array array{ValueArray(), depth};
    array.items.reserve(expected);
    return array;
  }
  void push(Array& array, Value&& item) {
    if (array.items.size() == array.items.capacity()) grow(array.items);
    array.items.push_back(std::move(item));
  }
  Value finish(Array& array) {
    note_depth(array.depth, array.items.size());
    return store_.array(std::move(array.items));
  }

  Object object(std::size_t depth, std::size_t expected) {
    if (depth >= shapes_.size()) add_shapes(depth);
    Shape& shape = shapes_[depth]->likeliest(expected);
    return Object(*this, depth, shape, keyed_table(shape, expected));
  }

  std::optional<std::string_view> key_text(Object& object, PyObject* key) {
    if (!object.in_shape_) return utf8_view(key);
    const Shape& shape = *object.shape_;
    const std::size_t at = object.count_;
    const bool next = at < shape.keys.size();
    if (next && shape.keys[at].get() == key) return shape.texts[at];
    const std::optional<std::string_view> text = utf8_view(key);
    if (!text) return text;
    // An equal text in another object (a key made apart) matches as well,
    // and another may match another shape of the depth.
    if (next && *text == shape.texts[at]) return shape.texts[at];
    if (next && other_shape_or_leave(object, *text)) return object.shape_texts_[at];
    leave_shape(object);
    return text;
  }
  /// Where the value of the next member goes when its key is `key`, the
  /// next key of the object's shape, and the object's table is in place;
  /// null otherwise. `filled` then counts the member in.
  Value* next_slot(Object& object, PyObject* key) {
    const std::size_t at = object.count_;
    if (object.table_ == nullptr || at >= object.table_->size()) return nullptr;
    if (object.shape_keys_[at].get() != key) {
      // Another object: a built-in `str` of the same text matches as well;
      // one of another text may match another shape of the depth, or ends
      // the shape here. (Any other key, or one that cannot be UTF-8, is
      // left to `key_text`.)
      if (Py_TYPE(key) != &PyUnicode_Type) return nullptr;
      Py_ssize_t size = 0;
      const char* const data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) {
        PyErr_Clear();
        return nullptr;
      }
      const std::string_view text(data, static_cast<std::size_t>(size));
      if (text != object.shape_texts_[at] && !other_shape_or_leave(object, text)) return nullptr;
    }
    return &object.table_->value_at(object.shape_rank_[at]);
  }
  void filled(Object& object) noexcept { ++object.count_; }
  void set_text(Value& slot, PyObject* source, std::string_view text) {
    if (text.size() > kSharedTextBytes) {
      slot = shared_text(source, text);
      return;
    }
    if (text.size() > kInlineStringBytes) charge(text_bytes(text.size()));
    store_.set_string(slot, text);
  }
  // A key is held so that its text stays readable until the object ends.
  void add(Object& object, PyObject* key, std::string_view text, Value&& item) {
    if (object.table_ != nullptr) {
      object.table_->value_at(object.shape_rank_[object.count_]) = std::move(item);
    } else {
      if (!object.in_shape_) push(keys_, Key{PyRef::borrow(key), text});
      push(values_, std::move(item));
    }
    ++object.count_;
  }
  void add_text(Object& object, PyObject* key, std::string_view name, PyObject* source,
                std::string_view text) {
    if (object.table_ == nullptr) return add(object, key, name, this->text(source, text));
    set_text(object.table_->value_at(object.shape_rank_[object.count_]), source, text);
    ++object.count_;
  }
  Value finish(Object& object) {
    note_depth(object.depth_, object.count_);
    if (object.table_ != nullptr && object.count_ == object.table_->size()) {
      return store_.object(*object.table_);
    }
    return finish_apart(object);
  }

  /// Whether some value lies deeper than `kMaxValueDepth` below its variable.
  bool too_deep() const { return too_deep_; }

 private:
 public:
  /// Counts `bytes` more made for the variables.
  void charge(std::size_t bytes) {
    made_ += bytes;
    if (made_ > kMaxVarsBytes) throw VarsOverBudget();
  }

 private:
  /// Appends `item` to one of the read's lists, charging its growth.
  template <typename T>
  void push(std::vector<T>& list, T&& item) {
    if (list.size() == list.capacity()) {
      const std::size_t capacity = std::max<std::size_t>(2 * list.capacity(), 16);
      charge(on_heap(capacity * sizeof(T)) - on_heap(list.capacity() * sizeof(T)));
      list.reserve(capacity);
    }
    list.push_back(std::forward<T>(item));
  }
  /// Makes room for `count` items in one of the read's lists, charging its
  /// growth before it is taken.
  template <typename T>
  void make_room(std::vector<T>& list, std::size_t count) {
    if (count <= list.capacity()) return;
    charge(on_heap(count * sizeof(T)) - on_heap(list.capacity() * sizeof(T)));
    list.reserve(count);
  }

  /// The value of a long text, made for the first reference to `source` and
  /// shared by the others. The objects are held until the read ends, so
  /// that none of their addresses can come to name another.
  [[gnu::noinline]] Value shared_text(PyObject* source, std::string_view text) {
    const auto found = shared_texts_.find(source);
    if (found != shared_texts_.end()) return found->second.value;
    charge(text_bytes(text.size()) + kKeptEntryBytes);
    Value value = store_.string(text);
    shared_texts_.emplace(source, MadeText{PyRef::borrow(source), value});
    return value;
  }

  /// Room for twice as many items, charged before it is taken.
  [[gnu::noinline]] void grow(ValueArray& items) {
    const std::size_t capacity = std::max<std::size_t>(2 * items.capacity(), 8);
    charge(items_bytes(capacity) - items_bytes(items.capacity()));
    items.reserve(capacity);
  }

  /// `finish` for an object whose values are on the stack, or that has
  /// fewer members than its table has room for.
  [[gnu::noinline]] Value finish_apart(Object& object) {
    const std::size_t count = object.count_;
    Shape* taken = object.shape_;
    if (!object.in_shape_ || count != taken->keys.size()) {
      leave_shape(object);
      taken = &shapes_[object.depth_]->oldest();
      take_shape(*taken, object);
    }
    Shape& shape = *taken;
    charge(table_bytes(count, shape.key_bytes));
    ValueObject& entries = store_.object_table(count);
    Value* const values = values_.data() + object.values_start_;
    if (shape.unique) {
      for (std::size_t at = 0; at < count; ++at) {
        entries.emplace_absent(shape.model[at].first, std::move(values[shape.order[at]]));
      }
    } else {
      // A custom mapping may give a key twice, or a dict hold two keys of
      // equal text; the last one given wins, as it does in a JSON object.
      for (const std::uint32_t index : shape.order) {
        entries.insert_or_assign(shape.texts[index], std::move(values[index]));
      }
    }
    return store_.object(entries);
  }

  struct Key {
    PyRef object;
    std::string_view text;
  };
  /// The keys of the last object finished at one depth: the key objects and
  /// their texts in the order given, the positions of the members in the
  /// byte order of the keys (members with equal keys keep their order), and
  /// whether all the texts differ.
  struct Shape {
    std::vector<PyRef> keys;
    std::vector<std::string_view> texts;
    std::vector<std::uint32_t> order;
    /// The inverse of `order`: the position in byte order of each member.
    std::vector<std::uint32_t> rank;
    /// When all the texts differ, the entries of the tables of the objects
    /// of this shape: the texts in byte order, with null values.
    std::vector<ValueObject::value_type> model;
    /// The heap bytes of the keys too long to lie inside a table's entries,
    /// which each table of the shape copies.
    std::size_t key_bytes = 0;
    bool unique = true;
    /// Whether the model's entries are copied by their bytes.
    bool plain = false;
  };

  /// A table with the keys of `shape` in place and null values, for an
  /// object of `size` members, when the shape has that many keys, all
  /// different; null otherwise.
  ValueObject* keyed_table(const Shape& shape, std::size_t size) {
    // A plain model has all the keys, all different.
    if (size != 0 && size == shape.model.size() && shape.plain) {
      charge(table_bytes(size, 0));
      return &store_.object_table(shape.model);
    }
    if (size == 0 || size != shape.keys.size() || !shape.unique) return nullptr;
    charge(table_bytes(size, shape.key_bytes));
    ValueObject& table = store_.object_table(size);
    for (const auto& entry : shape.model) table.emplace_absent(entry.first, Value());
    return &table;
  }

  /// `take_other_shape`, or else `leave_shape`; true when the former did.
  [[gnu::noinline]] bool other_shape_or_leave(Object& object, std::string_view text) {
    if (object.table_ != nullptr && take_other_shape(object, text)) return true;
    leave_shape(object);
    return false;
  }

  /// Reads `object` on against another shape of its depth, of as many keys,
  /// whose first keys are those of the object so far and the next `text`,
  /// and whose tables are copies of its model; true when there is one.
  /// (Objects of one size may come with their keys in a few orders.)
  bool take_other_shape(Object& object, std::string_view text) {
    const std::size_t at = object.count_;
    const std::size_t size = object.table_->size();
    const std::string_view* const texts = object.shape_texts_;
    Shape* const other = shapes_[object.depth_]->find([&](const Shape& shape) {
      if (&shape == object.shape_ || !shape.plain || shape.keys.size() != size) return false;
      if (shape.texts[at] != text) return false;
      return std::equal(texts, texts + at, shape.texts.begin());
    });
    if (other == nullptr) return false;
    // The values given so far move to their places in a table of the other
    // shape; the first table is left to the store.
    charge(table_bytes(size, 0));
    ValueObject& table = store_.object_table(other->model);
    for (std::size_t index = 0; index < at; ++index) {
      table.value_at(other->rank[index]) =
          std::move(object.table_->value_at(object.shape_rank_[index]));
    }
    object.shape_ = other;
    object.table_ = &table;
    object.shape_keys_ = other->keys.data();
    object.shape_texts_ = other->texts.data();
    object.shape_rank_ = other->rank.data();
    return true;
  }

  void note_depth(std::size_t depth, std::size_t count) {
    if (count > 0 && depth > kMaxValueDepth) too_deep_ = true;
  }

  void drop_members(std::size_t values_start, std::size_t keys_start) noexcept {
    if (values_.size() > values_start) {
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(values_start), values_.end());
    }
    if (keys_.size() > keys_start) {
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(keys_start), keys_.end());
    }
  }

  /// From now on `object` keeps its own keys, starting with those it had in
  /// common with its shape.
  void leave_shape(Object& object) {
    if (!object.in_shape_) return;
    const Shape& shape = *object.shape_;
    for (std::size_t index = 0; index < object.count_; ++index) {
      push(keys_, Key{PyRef::borrow(shape.keys[index].get()), shape.texts[index]});
    }
    // The values given so far move from the table to the stack, in the
    // order given; the table is left to the store.
    if (object.table_ != nullptr) {
      for (std::size_t index = 0; index < object.count_; ++index) {
        push(values_, std::move(object.table_->value_at(shape.rank[index])));
      }
      object.table_ = nullptr;
    }
    object.in_shape_ = false;
  }

  /// Makes the keys `object` kept the shape of its depth.
  void take_shape(Shape& shape, const Object& object) {
    const std::size_t count = object.count_;
    if (count > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    const Key* const keys = keys_.data() + object.keys_start_;
    shape.keys.clear();
    shape.texts.clear();
    shape.order.clear();
    shape.model.clear();
    make_room(shape.keys, count);
    make_room(shape.texts, count);
    make_room(shape.order, count);
    make_room(shape.rank, count);
    shape.rank.assign(count, 0);
    shape.key_bytes = 0;
    for (std::size_t index = 0; index < count; ++index) {
      shape.keys.push_back(PyRef::borrow(keys[index].object.get()));
      shape.texts.push_back(keys[index].text);
      shape.order.push_back(static_cast<std::uint32_t>(index));
      if (keys[index].text.size() > kInlineStringBytes) {
        shape.key_bytes += on_heap(keys[index].text.size());
      }
    }
    std::stable_sort(shape.order.begin(), shape.order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keys[a].text < keys[b].text; });
    shape.unique = true;
    for (std::size_t index = 1; index < count; ++index) {
      if (keys[shape.order[index - 1]].text == keys[shape.order[index]].text) shape.unique = false;
    }
    for (std::size_t index = 0; index < count; ++index) {
      shape.rank[shape.order[index]] = static_cast<std::uint32_t>(index);
    }
    shape.plain = false;
    if (shape.unique) {
      make_room(shape.model, count);
      for (const std::uint32_t index : shape.order) {
        shape.model.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[index].text),
                                 std::forward_as_tuple());
      }
      shape.plain = ValueObject::plain_entries(shape.model);
    }
  }

  std::vector<Key> keys_;
  std::vector<Value> values_;
  /// The last shapes taken at one depth: objects of a few kinds (rows with
  /// and without some optional key, say) may come in any order.
  class Shapes {
   public:
    static constexpr std::size_t kCount = 4;
    /// The newest shape with `size` keys, or the newest of all.
    Shape& likeliest(std::size_t size) noexcept {
      Shape& newest = slots_[newest_];
      return newest.keys.size() == size ? newest : older(size);
    }
    /// The newest shape that `accept` accepts; null when there is none.
    template <typename Accept>
    Shape* find(Accept&& accept) {
      for (std::size_t age = 0; age < kCount; ++age) {
        Shape& shape = slots_[(newest_ + kCount - age) % kCount];
        if (accept(shape)) return &shape;
      }
      return nullptr;
    }
    /// The oldest shape, to be taken anew: it is the newest from now on.
    Shape& oldest() noexcept {
      newest_ = (newest_ + 1) % kCount;
      return slots_[newest_];
    }

   private:
    Shape& older(std::size_t size) noexcept {
      for (std::size_t age = 1; age < kCount; ++age) {
        Shape& shape = slots_[(newest_ + kCount - age) % kCount];
        if (shape.keys.size() == size) return shape;
      }
      return slots_[newest_];
    }

    Shape slots_[kCount];
    std::size_t newest_ = 0;
  };

  /// Makes the shapes of the depths up to `depth`.
  void add_shapes(std::size_t depth) {
    shapes_.reserve(depth + 1);
    while (shapes_.size() <= depth) shapes_.push_back(std::make_unique<Shapes>());
  }

  std::vector<std::unique_ptr<Shapes>> shapes_;
  bool too_deep_ = false;
  ValueStore& store_;
  /// Bytes made so far, as `charge` counts them.
  std::size_t made_ = 0;
  /// A long `str` of the data and the value made of it the first time.
  struct MadeText {
    PyRef source;
    Value value;
  };
  std::unordered_map<PyObject*, MadeText> shared_texts_;
};

// ---- JSON values -----------------------------------------------------------------

/// Empties a JSON value's containers bottom-up, so that destroying it
/// allocates nothing: the library's destructor first takes a work list as
/// long as the container, which cannot be had once memory has run out.
/// The reader's nesting limit bounds the recursion.
void empty_out(Json& json) noexcept {
  if (json.is_array()) {
    Json::array_t& items = *json.get_ptr<Json::array_t*>();
    for (Json& item : items) empty_out(item);
    items.clear();
  } else if (json.is_object()) {
    Json::object_t& members = *json.get_ptr<Json::object_t*>();
    for (auto& member : members) empty_out(member.second);
    members.clear();
  }
}

/// A JSON value whose destruction never allocates (see `empty_out`).
class QuietJson {
 public:
  QuietJson() = default;
  explicit QuietJson(Json json) noexcept : json_(std::move(json)) {}
  QuietJson(QuietJson&& other) noexcept : json_(std::move(other.json_)) {}
  QuietJson& operator=(QuietJson&& other) noexcept {
    if (this != &other) {
      empty_out(json_);
      json_ = std::move(other.json_);
    }
    return *this;
  }
  ~QuietJson() { empty_out(json_); }

  Json& operator*() noexcept { return json_; }
  Json* operator->() noexcept { return &json_; }
  /// The value itself; this one is left null.
  Json release() noexcept { return std::exchange(json_, Json()); }

 private:
  Json json_;
};

/// Builds JSON values: integers keep their 64-bit kind, objects their keys
/// in byte order (a key given twice keeps the last value).
class JsonBuilder {
 public:
  using Item = QuietJson;
  using Array = QuietJson;
  using Object = QuietJson;

  QuietJson null() { return QuietJson(Json(nullptr)); }
  QuietJson boolean(bool b) { return QuietJson(Json(b)); }
  QuietJson unsigned_number(std::uint64_t x) { return QuietJson(Json(x)); }
  QuietJson signed_number(std::int64_t x) { return QuietJson(Json(x)); }
  QuietJson finite_number(double x) { return QuietJson(Json(x)); }
  QuietJson text(PyObject*, std::string_view text) { return QuietJson(Json(std::string(text))); }

  QuietJson array(std::size_t, std::size_t expected) {
    QuietJson array(Json::array());
    array->get_ref<Json::array_t&>().reserve(expected);
    return array;
  }
  // The item is moved only once there is room for it, so a failure leaves
  // it to be emptied with the rest.
  void push(QuietJson& array, QuietJson&& item) { array->push_back(std::move(*item)); }

  QuietJson object(std::size_t, std::size_t) { return QuietJson(Json::object()); }
  std::optional<std::string_view> key_text(QuietJson&, PyObject* key) { return utf8_view(key); }
  void add(QuietJson& object, PyObject*, std::string_view key, QuietJson&& item) {
    Json& slot = (*object)[std::string(key)];
    empty_out(slot);
    slot = std::move(*item);
  }
  void add_text(QuietJson& object, PyObject* key, std::string_view name, PyObject* source,
                std::string_view item) {
    add(object, key, name, text(source, item));
  }

  /// An array or object once its last item is in.
  QuietJson finish(QuietJson& container) { return std::move(container); }
};

// ---- Module tables ---------------------------------------------------------------

/// Reads a `modules` table without copying its texts: each text member of
/// the table stays in its own `str` (held) until every count and size has
/// been checked, so that a table refused for its size costs nothing. Any
/// other value is read into JSON as `JsonBuilder` reads it, for its kind
/// and its failures, so a table is refused for what, and in the order, it
/// would be were everything copied first.
class ModulesBuilder {
 public:
  /// A value read: a text left in its `str` (`source` set), or JSON.
  struct Item {
    QuietJson json;
    PyRef source;
    std::string_view text;
  };
  /// A member of the table, as given.
  struct Member {
    PyRef key;
    std::string_view name;
    Item value;
  };
  using Array = QuietJson;
  struct Object {
    QuietJson json;
    /// Whether this is the table itself, whose members are kept apart.
    bool table;
  };

  Item null() { return json_value(json_.null()); }
  Item boolean(bool b) { return json_value(json_.boolean(b)); }
  Item unsigned_number(std::uint64_t x) { return json_value(json_.unsigned_number(x)); }
  Item signed_number(std::int64_t x) { return json_value(json_.signed_number(x)); }
  Item finite_number(double x) { return json_value(json_.finite_number(x)); }
  Item text(PyObject* source, std::string_view text) {
    return {QuietJson(), PyRef::borrow(source), text};
  }

  Array array(std::size_t depth, std::size_t expected) { return json_.array(depth, expected); }
  void push(Array& array, Item&& item) { json_.push(array, json_of(std::move(item))); }

  Object object(std::size_t depth, std::size_t expected) {
    if (depth == 0) members_.reserve(expected);
    return Object{json_.object(depth, expected), depth == 0};
  }
  std::optional<std::string_view> key_text(Object&, PyObject* key) { return utf8_view(key); }
  void add(Object& object, PyObject* key, std::string_view name, Item&& item) {
    if (object.table) {
      members_.push_back(Member{PyRef::borrow(key), name, std::move(item)});
    } else {
      json_.add(object.json, key, name, json_of(std::move(item)));
    }
  }
  void add_text(Object& object, PyObject* key, std::string_view name, PyObject* source,
                std::string_view item) {
    add(object, key, name, text(source, item));
  }

  Item finish(Array& array) { return json_value(std::move(array)); }
  /// The table gives an empty JSON object: its members are in `members`.
  Item finish(Object& object) { return json_value(std::move(object.json)); }

  /// The table's members in the byte order of their keys, one per key: the
  /// one given last, as in a JSON object.
  std::vector<Member>& sorted_members() {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    auto kept = members_.begin();
    for (auto member = members_.begin(); member != members_.end(); ++member) {
      const auto next = member + 1;
      if (next != members_.end() && next->name == member->name) continue;
      if (kept != member) *kept = std::move(*member);
      ++kept;
    }
    members_.erase(kept, members_.end());
    return members_;
  }

 private:
  static Item json_value(QuietJson json) {
    Item item;
    item.json = std::move(json);
    return item;
  }
  /// The JSON value of `item`, a text copied into it.
  QuietJson json_of(Item&& item) {
    return item.source ? json_.text(nullptr, item.text) : std::move(item.json);
  }

  JsonBuilder json_;
  std::vector<Member> members_;
};

/// Reads `object` into a JSON value; nothing with `error` set on failure.
std::optional<QuietJson> read_json(PyObject* object, std::string& error) {
  JsonBuilder builder;
  return PlainDataReader<JsonBuilder>(builder, error).read(object, 0);
}

/// Runs a converter, turning any C++ exception into the Python one that
/// stands for it (MemoryError for exhausted memory) and giving nothing.
template <typename Convert>
auto guarded(Convert&& convert) noexcept -> decltype(convert()) {
  try {
    return convert();
  } catch (...) {
    set_error_for_cpp_exception();
    return std::nullopt;
  }
}

std::string size_text(std::size_t size) { return std::to_string(size); }

}  // namespace

std::optional<nlohmann::json> plain_data_to_json(PyObject* object, std::string& error) {
  std::optional<QuietJson> json = read_json(object, error);
  if (!json) return std::nullopt;
  return json->release();
}

std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

std::optional<VarOverrides> convert_vars_option(PyObject* vars, ValueStore& store) {
  if (vars == nullptr || vars == Py_None) return VarOverrides{};
  return guarded([&]() -> std::optional<VarOverrides> {
    VarsBuilder builder(store);
    std::string error;
    std::optional<Value> value;
    try {
      value = PlainDataReader<VarsBuilder>(builder, error).read(vars, 0);
    } catch (const VarsOverBudget&) {
      resource_limit_error("values made from vars exceeded maximum of " +
                           std::to_string(kMaxVarsBytes) + " bytes (texts, lists and objects)");
      return std::nullopt;
    }
    if (!value) {
      invalid_options_error("invalid vars: " + error);
      return std::nullopt;
    }
    if (!value->is_object()) {
      invalid_options_error("options.vars must be a plain object, got " +
                            std::string(value->kind_name()));
      return std::nullopt;
    }
    if (builder.too_deep()) {
      core_error_to_kym_error(value_nesting_error(CoreError::Json));
      return std::nullopt;
    }
    // The variables' table: a node for each, and its name when it is too long
    // to lie inside the node.
    for (const auto& member : value->as_object()) {
      builder.charge(variable_bytes(member.first.size()));
    }
    VarOverrides overrides;
    // The members come in key order, so each goes in at the end.
    for (const auto& [name, member] : value->as_object()) {
      overrides.emplace_hint(overrides.end(), name, member);
    }
    return overrides;
  });
}

namespace {

// Names the configured ids that are not lint rules, sorted bytewise so that
// the text does not depend on the map's order; nothing when there are none.
std::optional<std::string> unknown_rules_warning(const RuleSeverities& severities) {
  std::vector<std::string> unknown = unknown_rule_names(severities);
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  std::string warning = unknown.size() == 1 ? "unknown lint rule " : "unknown lint rules: ";
  for (std::size_t index = 0; index < unknown.size(); ++index) {
    if (index > 0) warning += ", ";
    warning += '\'';
    warning += escape_control_chars(std::move(unknown[index]));
    warning += '\'';
  }
  warning += "; recognised rules are: ";
  const auto& recognised = recognised_rule_ids();
  for (std::size_t index = 0; index < recognised.size(); ++index) {
    if (index > 0) warning += ", ";
    warning += recognised[index];
  }
  warning += "; ignoring";
  return warning;
}

std::optional<RulesOption> read_rules(PyObject* rules) {
  std::string error;
  std::optional<QuietJson> read = read_json(rules, error);
  if (!read) {
    invalid_options_error("invalid rules: " + error);
    return std::nullopt;
  }
  Json& json = **read;
  if (!json.is_object()) {
    invalid_options_error("rules must be a mapping of str to str, got " +
                          std::string(json_type_name(json)));
    return std::nullopt;
  }
  RulesOption result;
  for (auto member = json.cbegin(); member != json.cend(); ++member) {
    const std::string id = debug_form(member.key());
    if (!member.value().is_string()) {
      invalid_options_error("rules[" + id + "] must be a string, got " +
                            std::string(json_type_name(member.value())));
      return std::nullopt;
    }
    const std::string& name = member.value().get_ref<const std::string&>();
    const std::optional<Severity> severity = severity_named(name);
    if (!severity) {
      invalid_options_error("rules[" + id + "]: unknown severity " + debug_form(name) +
                            "; expected \"off\", \"info\", \"warn\", or \"error\"");
      return std::nullopt;
    }
    result.severities.emplace(member.key(), *severity);
  }
  result.warning = unknown_rules_warning(result.severities);
  return result;
}

// "modules must be a mapping of str to str, got {}" when `read` is no table.
bool is_table(ModulesBuilder::Item& read) {
  if (!read.source && read.json->is_object()) return true;
  const std::string_view kind = read.source ? "string" : json_type_name(*read.json);
  invalid_options_error("modules must be a mapping of str to str, got " + std::string(kind));
  return false;
}

// Refuses a member that is no text, or too long, or that takes the running
// `total` of their sizes past the limit.
bool check_module(ModulesBuilder::Member& member, std::size_t& total) {
  if (!member.value.source) {
    invalid_options_error("modules[" + debug_form(member.name) + "] must be a string, got " +
                          std::string(json_type_name(*member.value.json)));
    return false;
  }
  const std::size_t size = member.value.text.size();
  if (size > kMaxModuleTableBytes) {
    resource_limit_error("modules[" + debug_form(member.name) + "] exceeds maximum size of " +
                         size_text(kMaxModuleTableBytes) + " bytes (" + size_text(size) +
                         " bytes provided)");
    return false;
  }
  total += size;
  if (total <= kMaxModuleTableBytes) return true;
  resource_limit_error("modules aggregate size exceeds maximum of " +
                       size_text(kMaxModuleTableBytes) + " bytes");
  return false;
}

std::optional<ModuleSources> read_modules(PyObject* modules) {
  if (PyDict_Check(modules)) {
    const Py_ssize_t size = PyDict_Size(modules);
    if (size > static_cast<Py_ssize_t>(kMaxModuleCount)) {
      module_count_error(static_cast<std::size_t>(size));
      return std::nullopt;
    }
  }
  ModulesBuilder builder;
  std::string error;
  std::optional<ModulesBuilder::Item> read =
      PlainDataReader<ModulesBuilder>(builder, error).read(modules, 0);
  if (!read) {
    invalid_options_error("invalid modules: " + error);
    return std::nullopt;
  }
  if (!is_table(*read)) return std::nullopt;
  std::vector<ModulesBuilder::Member>& members = builder.sorted_members();
  if (members.size() > kMaxModuleCount) {
    module_count_error(members.size());
    return std::nullopt;
  }
  std::size_t total = 0;
  for (ModulesBuilder::Member& member : members) {
    if (!check_module(member, total)) return std::nullopt;
  }
  // Only a table that passed is copied.
  ModuleSources sources;
  sources.reserve(members.size());
  for (const ModulesBuilder::Member& member : members) {
    sources.emplace(std::string(member.name), std::string(member.value.text));
  }
  return sources;
}

}  // namespace

std::optional<RulesOption> convert_rules_option(PyObject* rules) {
  if (rules == nullptr || rules == Py_None) return RulesOption{};
  return guarded([&] { return read_rules(rules); });
}

void module_count_error(std::size_t count) {
  resource_limit_error("modules exceeds maximum module count of " + size_text(kMaxModuleCount) +
                       " (" + size_text(count) + " provided)");
}

std::optional<ModuleSources> convert_modules_option(PyObject* modules) {
  return guarded([&] { return read_modules(modules); });
}

bool check_source_map_flags(const SourceMapFlags& flags) {
  if (flags.sources_content && !flags.source_map) {
    invalid_options_error("option \"sources_content\" requires \"source_map\" to be True");
    return false;
  }
  return true;
}

}  // namespace kym::py

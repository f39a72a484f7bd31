// The class `Radar`: the handle record behind each instance, argument
// handling, the owner-thread rule, the borrow flag and the mapping of
// failures to Python exceptions.
//
// Nothing here releases the interpreter lock. No C++ exception leaves these
// functions: std::bad_alloc becomes MemoryError, and nothing else is thrown
// by the code they call.
#include "radar_type.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "quelta/dataset.h"
#include "quelta/radar_error.h"
#include "quelta/spec.h"
#include "quelta/spec_reader.h"
#include "quelta/validate.h"
#include "quelta_protocol/command.h"
#include "quelta_protocol/response.h"

namespace quelta::ext {
namespace {

// The instance data behind each `Radar` object.
struct PyRadarRecord {
  RadarSpec spec;                       // always one that passed validate_spec
  Dataset dataset;                      // empty when the handle is created
  std::atomic<std::int64_t> borrow{0};  // 0 free, -1 while `command` runs
  std::uint64_t owner = 0;              // the thread that created the handle (thread_identity())
  std::unique_ptr<protocol::CommandScratch> scratch;  // reused across commands; made on first use
};

struct PyRadar {
  PyObject_HEAD
  PyRadarRecord record;
};

PyRadarRecord& record_of(PyObject* self) { return reinterpret_cast<PyRadar*>(self)->record; }

// The identity of the calling thread, unique for the life of the process.
// The platform's thread ids are handed out again once a thread has ended, so
// with them a handle made on an ended thread would pass the owner check on a
// later thread that happens to get the same id. A forked child keeps the
// identity of the thread that forked.
std::uint64_t thread_identity() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t identity = next.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

constexpr const char kUnsendableCall[] = "_quelta_radar::PyRadar is unsendable, but sent to another thread";
constexpr const char kUnsendableDrop[] =
    "_quelta_radar::PyRadar is unsendable, but is being dropped on another thread";

// After a command text or response above this size the working storage is
// given back, so one huge command does not pin its memory for the handle's
// lifetime.
constexpr std::size_t kScratchKeep = std::size_t{1} << 20;

// ---------------------------------------------------------------------------
// Argument handling: one required parameter, positional or keyword.

struct Parameter {
  const char* function;  // "Radar.__new__()" or "Radar.command()"
  const char* name;      // "spec_json" or "cmd_json"
};

// Matches one call against the single parameter: `given` positional
// arguments (the first is `first`) and the keywords, which
// `keywords.each(fn)` hands to fn(key, value) in the order of the call until
// fn returns false. Returns a borrowed reference to the argument, or null
// with a TypeError set.
template <class Keywords>
PyObject* match_argument(Py_ssize_t given, PyObject* first, const Keywords& keywords, const Parameter& param) {
  // The common call: one positional argument, no keywords.
  if (given == 1 && keywords.empty()) return first;

  if (given > 1) {
    PyErr_Format(PyExc_TypeError, "%s takes 1 positional arguments but %zd were given", param.function, given);
    return nullptr;
  }
  PyObject* found = given == 1 ? first : nullptr;
  bool failed = false;
  keywords.each([&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s keywords must be strings", param.function);
    } else if (PyUnicode_CompareWithASCIIString(key, param.name) != 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", param.function, key);
    } else if (found != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", param.function, param.name);
    } else {
      found = value;
      return true;
    }
    failed = true;
    return false;
  });
  if (failed) return nullptr;
  if (found == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'", param.function, param.name);
    return nullptr;
  }
  return found;
}

// Keywords of a call with an argument tuple and a keyword dict.
struct DictKeywords {
  PyObject* dict;  // may be null
  bool empty() const { return dict == nullptr || PyDict_Size(dict) == 0; }
  template <class Fn>
  void each(Fn fn) const {
    if (dict == nullptr) return;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!fn(key, value)) return;
    }
  }
};

// Keywords of a vector call: their names in a tuple, their values after the
// positional arguments.
struct VectorKeywords {
  PyObject* names;  // may be null
  PyObject* const* values;
  bool empty() const { return names == nullptr || PyTuple_Size(names) == 0; }
  template <class Fn>
  void each(Fn fn) const {
    if (names == nullptr) return;
    const Py_ssize_t count = PyTuple_Size(names);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!fn(PyTuple_GetItem(names, i), values[i])) return;
    }
  }
};

// Adds the note "while processing 'NAME'" to the pending exception through
// its `add_note` method. Where the exception has no `add_note`, the failed
// lookup is discarded and the exception stays as it was.
void add_argument_note(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyObject* add_note = PyObject_GetAttrString(value, "add_note");
    if (add_note == nullptr) {
      PyErr_Clear();
    } else {
      PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
      PyObject* done = note == nullptr ? nullptr : PyObject_CallFunctionObjArgs(add_note, note, nullptr);
      if (done == nullptr) PyErr_Clear();
      Py_XDECREF(done);
      Py_XDECREF(note);
      Py_DECREF(add_note);
    }
  }
  PyErr_Restore(type, value, traceback);
}

// The argument as UTF-8 text, without copying (the str keeps the bytes alive
// for as long as the caller holds the argument). False with the exception
// set (and its note added) when it is not a str or cannot be encoded.
bool argument_text(PyObject* arg, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(arg)) {
    if (arg == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    } else {
      PyObject* type_name = PyType_GetName(Py_TYPE(arg));
      if (type_name != nullptr) {
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", type_name);
        Py_DECREF(type_name);
      }
    }
    add_argument_note(name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
  if (data == nullptr) {
    add_argument_note(name);
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// A str from text this system wrote. Its texts are valid UTF-8 (every piece
// comes from a Python str or from checked JSON); should a byte ever be
// amiss, it becomes U+FFFD rather than an exception.
PyObject* to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// The response as a str. The plain success document, by far the most
// frequent answer, is one str made once per process and shared (strs are
// immutable); every other response is decoded afresh.
PyObject* response_str(std::string_view text) {
  static PyObject* ok = nullptr;
  if (text == protocol::kOkResponse) {
    if (ok == nullptr) {
      ok = to_str(protocol::kOkResponse);
      if (ok == nullptr) return nullptr;
    }
    Py_INCREF(ok);
    return ok;
  }
  return to_str(text);
}

PyObject* raise_error(const RadarError& error) {
  PyObject* text = to_str(error.display());
  if (text != nullptr) {
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Slots and methods.

PyObject* radar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParam{"Radar.__new__()", "spec_json"};
  const Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) return nullptr;
  PyObject* arg = match_argument(given, given > 0 ? PyTuple_GetItem(args, 0) : nullptr, DictKeywords{kwargs}, kParam);
  std::string_view text;
  if (arg == nullptr || !argument_text(arg, kParam.name, text)) return nullptr;
  try {
    RadarSpec spec;
    if (auto error = read_spec_text(text, spec)) return raise_error(*error);
    if (auto error = validate_spec(spec)) return raise_error(*error);

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    PyRadarRecord* record = &record_of(self);
    new (record) PyRadarRecord();  // cannot throw: empty containers only
    record->spec = std::move(spec);
    record->owner = thread_identity();
    return self;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

void radar_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyRadarRecord& record = record_of(self);
  if (record.owner != thread_identity()) {
    PyObject* type_pending = nullptr;
    PyObject* value_pending = nullptr;
    PyObject* traceback_pending = nullptr;
    PyErr_Fetch(&type_pending, &value_pending, &traceback_pending);
    PyErr_SetString(PyExc_RuntimeError, kUnsendableDrop);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type_pending, value_pending, traceback_pending);
  }
  // Released on every thread: the spec and dataset are plain C++ objects
  // with no thread affinity and the interpreter lock is held, so a program
  // that drops handles on worker threads does not grow without bound.
  record.~PyRadarRecord();
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

// A vector call (METH_FASTCALL | METH_KEYWORDS): no argument tuple or
// keyword dict is built for the call.
PyObject* radar_command(PyObject* self, PyObject* const* args, Py_ssize_t given, PyObject* kwnames) {
  static constexpr Parameter kParam{"Radar.command()", "cmd_json"};
  PyObject* arg = match_argument(given, given > 0 ? args[0] : nullptr, VectorKeywords{kwnames, args + given}, kParam);
  if (arg == nullptr) return nullptr;

  PyRadarRecord& record = record_of(self);
  if (record.owner != thread_identity()) {
    PyErr_SetString(PyExc_RuntimeError, kUnsendableCall);
    return nullptr;
  }
  std::int64_t expected = 0;
  if (!record.borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }

  PyObject* response = nullptr;
  std::string_view text;
  if (argument_text(arg, kParam.name, text)) {
    try {
      if (!record.scratch) record.scratch = std::make_unique<protocol::CommandScratch>();
      protocol::CommandScratch& scratch = *record.scratch;
      protocol::run_command(record.spec, record.dataset, text, scratch);
      response = response_str(scratch.response);
      if (text.size() > kScratchKeep || scratch.response.capacity() > kScratchKeep) record.scratch.reset();
    } catch (const std::bad_alloc&) {
      record.scratch.reset();
      response = PyErr_NoMemory();
    }
  }
  record.borrow.store(0, std::memory_order_release);
  return response;
}

PyObject* radar_version(PyObject*, PyObject*) {
  return to_str(protocol::kVersion);
}

PyMethodDef radar_methods[] = {
    {"command", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(radar_command)),
     METH_FASTCALL | METH_KEYWORDS,
     "command($self, cmd_json)\n--\n\nApply a command JSON and return the resulting response JSON."},
    {"version", radar_version, METH_NOARGS | METH_STATIC, "version()\n--\n\nThe library version."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kRadarDoc[] =
    "Radar(spec_json)\n--\n\nA radar instance driven by JSON commands.\n\n"
    "`unsendable`: a handle owns a mutable dataset and spec, so it is bound to the\n"
    "thread that created it.";

PyType_Slot radar_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(radar_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(radar_dealloc)},
    {Py_tp_doc, const_cast<char*>(kRadarDoc)},
    {Py_tp_methods, radar_methods},
    {0, nullptr},
};

PyType_Spec radar_spec = {
    "builtins.Radar",
    static_cast<int>(sizeof(PyRadar)),
    0,
    Py_TPFLAGS_DEFAULT,  // no base-type flag: Python code cannot subclass Radar
    radar_slots,
};

// Created once per process (under the interpreter lock) and kept for good.
PyObject* cached_type = nullptr;

}  // namespace

PyObject* radar_type() {
  if (cached_type == nullptr) {
    cached_type = PyType_FromSpec(&radar_spec);
    if (cached_type == nullptr) return nullptr;
  }
  Py_INCREF(cached_type);
  return cached_type;
}

}  // namespace quelta::ext

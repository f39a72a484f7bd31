// The extension module `_batch_scan`: the Python face of the batch scanner
// (quelta_batch_scan/flat_batch.h), one function. Limited API only.
//
// Arguments are checked before anything is read: `text` must be a str,
// `start`, `end` and `capacity` ints with 0 <= start <= end <= len(text)
// and capacity >= 0 (TypeError or ValueError otherwise). Indices are code
// points; they are mapped to byte offsets of the str's UTF-8 form. A str
// that has no UTF-8 form (a lone surrogate), and any text the scanner does
// not read, answer None. No C++ exception leaves this file: the scanner
// reports failed allocations as a value, which becomes MemoryError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "quelta_batch_scan/flat_batch.h"

namespace {

using quelta::batch_scan::FlatBatch;
using quelta::batch_scan::HeldEvent;
using quelta::batch_scan::Kind;
using quelta::batch_scan::Outcome;

// Texts from this many bytes are scanned with the interpreter lock
// released (the str is immutable and held by the call's arguments).
constexpr std::size_t kScanWithoutLock = std::size_t{1} << 16;

// An int argument from 0 to PY_SSIZE_T_MAX; false with TypeError or
// ValueError set otherwise.
bool size_argument(PyObject* value, const char* name, Py_ssize_t& out) {
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "scan_flat_batch() argument '%s' must be an int", name);
    return false;
  }
  out = PyLong_AsSsize_t(value);
  if (out == -1 && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    out = -1;
  }
  if (out < 0) {
    PyErr_Format(PyExc_ValueError, "scan_flat_batch() argument '%s' is out of range", name);
    return false;
  }
  return true;
}

// (ts, text) of a held event, a new reference (null with an error set).
PyObject* held_pair(const char* base, const HeldEvent& event) {
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) return nullptr;
  PyObject* ts = PyLong_FromLongLong(event.ts);
  if (ts == nullptr || PyTuple_SetItem(pair, 0, ts) < 0) {
    Py_DECREF(pair);
    return nullptr;
  }
  PyObject* text =
      PyUnicode_DecodeUTF8(base + event.begin, static_cast<Py_ssize_t>(event.end - event.begin), "strict");
  if (text == nullptr || PyTuple_SetItem(pair, 1, text) < 0) {
    Py_DECREF(pair);
    return nullptr;
  }
  return pair;
}

PyObject* held_list(const char* base, const std::vector<HeldEvent>& events) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(events.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyObject* pair = held_pair(base, events[i]);
    if (pair == nullptr || PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair) < 0) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// The answer tuple; steals nothing, returns a new reference or null.
PyObject* answer(const char* base, const FlatBatch& batch) {
  const std::string_view kind = quelta::batch_scan::kind_name(batch.newest_kind);
  PyObject* items[8] = {
      PyLong_FromSize_t(batch.counts[static_cast<std::size_t>(Kind::derivatives)]),
      PyLong_FromSize_t(batch.counts[static_cast<std::size_t>(Kind::orderbook)]),
      PyLong_FromSize_t(batch.counts[static_cast<std::size_t>(Kind::liquidation)]),
      PyLong_FromLongLong(batch.newest),
      PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size())),
      held_list(base, batch.derivatives),
      held_list(base, batch.liquidations),
      nullptr,
  };
  if (batch.has_book) {
    items[7] = held_pair(base, batch.book);
  } else {
    Py_INCREF(Py_None);
    items[7] = Py_None;
  }
  PyObject* tuple = PyTuple_New(8);
  for (Py_ssize_t i = 0; i < 8; ++i) {
    if (tuple != nullptr && items[i] != nullptr) {
      if (PyTuple_SetItem(tuple, i, items[i]) < 0) Py_CLEAR(tuple);
    } else {
      Py_XDECREF(items[i]);
      Py_CLEAR(tuple);
    }
  }
  return tuple;
}

PyObject* scan_flat_batch(PyObject* /*module*/, PyObject* args) {
  if (PyTuple_Size(args) != 4) {
    PyErr_SetString(PyExc_TypeError, "scan_flat_batch() takes exactly 4 arguments (text, start, end, capacity)");
    return nullptr;
  }
  PyObject* text = PyTuple_GetItem(args, 0);
  if (text == nullptr) return nullptr;
  if (!PyUnicode_Check(text)) {
    PyErr_SetString(PyExc_TypeError, "scan_flat_batch() argument 'text' must be a str");
    return nullptr;
  }
  Py_ssize_t start = 0, end = 0, capacity = 0;
  if (!size_argument(PyTuple_GetItem(args, 1), "start", start) ||
      !size_argument(PyTuple_GetItem(args, 2), "end", end) ||
      !size_argument(PyTuple_GetItem(args, 3), "capacity", capacity)) {
    return nullptr;
  }
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0) return nullptr;
  if (end > length || start > end) {
    PyErr_SetString(PyExc_ValueError, "scan_flat_batch() needs 0 <= start <= end <= len(text)");
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return nullptr;  // MemoryError
    PyErr_Clear();
    Py_RETURN_NONE;  // a lone surrogate: no UTF-8 form, nothing the radar took
  }
  const std::string_view whole(utf8, static_cast<std::size_t>(size));
  std::size_t first = static_cast<std::size_t>(start);
  std::size_t last = static_cast<std::size_t>(end);
  if (size != length) {  // not ASCII: code points to byte offsets
    first = quelta::batch_scan::advance_code_points(whole, 0, first);
    last = quelta::batch_scan::advance_code_points(whole, first, static_cast<std::size_t>(end - start));
  }
  const std::string_view inside = whole.substr(first, last - first);
  FlatBatch batch;
  Outcome outcome = Outcome::not_flat;
  if (inside.size() >= kScanWithoutLock) {
    Py_BEGIN_ALLOW_THREADS
    outcome = quelta::batch_scan::scan_flat_batch(inside, static_cast<std::size_t>(capacity), batch);
    Py_END_ALLOW_THREADS
  } else {
    outcome = quelta::batch_scan::scan_flat_batch(inside, static_cast<std::size_t>(capacity), batch);
  }
  switch (outcome) {
    case Outcome::read:
      return answer(inside.data(), batch);
    case Outcome::no_memory:
      return PyErr_NoMemory();
    case Outcome::empty:
    case Outcome::not_flat:
      break;
  }
  Py_RETURN_NONE;
}

PyMethodDef module_functions[] = {
    {"scan_flat_batch", scan_flat_batch, METH_VARARGS,
     "scan_flat_batch($module, text, start, end, capacity, /)\n--\n\n"
     "The events of text[start:end], the inside of an accepted \"feed_batch\" array,\n"
     "read in one pass when each is a flat object with one known \"kind\" and one\n"
     "whole-number \"ts\" and no escape, bracket or brace inside a string: the count of\n"
     "each kind (derivatives, orderbook, liquidation), the newest ts and the kind of\n"
     "the first event that carries it, the (ts, text) of the last `capacity`\n"
     "derivatives and liquidation events (oldest first) and of the last order book\n"
     "(or None). None for an empty list and for any other text."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  PyObject* all = Py_BuildValue("[s]", "scan_flat_batch");
  if (all == nullptr) return -1;
  const int rc = PyModule_AddObjectRef(module, "__all__", all);
  Py_DECREF(all);
  return rc;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_batch_scan",
    "The batch scanner (`quelta_radar._batch_scan`): the events of a large accepted\n"
    "\"feed_batch\" read in one pass, for the monitor.",
    0,  // no per-module state
    module_functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__batch_scan(void) { return PyModuleDef_Init(&module_def); }

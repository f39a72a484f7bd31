// The extension module `_quelta_radar`: multi-phase initialisation with one
// execution slot that adds `__version__` and `Radar`. No module state, no
// module functions.
#include "quelta_protocol/response.h"
#include "radar_type.h"

namespace {

// Adds `value` (a new reference, consumed; may be null after a failed
// creation) under `name`: the name is appended to the module's `__all__`
// (created as an empty list when missing), then the attribute is set.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    Py_DECREF(all);
    Py_DECREF(value);
    return -1;
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key == nullptr ? -1 : PyList_Append(all, key);
  Py_XDECREF(key);
  Py_DECREF(all);
  if (rc == 0) rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc;
}

int exec_module(PyObject* module) {
  const std::string_view version = quelta::protocol::kVersion;
  if (add_attribute(module, "__version__",
                    PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()))) < 0) {
    return -1;
  }
  return add_attribute(module, "Radar", quelta::ext::radar_type());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quelta_radar",
    "The native module (`quelta_radar._quelta_radar`).",
    0,        // no per-module state
    nullptr,  // no module functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quelta_radar(void) { return PyModuleDef_Init(&module_def); }

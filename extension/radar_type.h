// The class `Radar` of the extension module (Python glue, not part of the
// protocol library).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quelta::ext {

// The class object, created from its type spec on the first call and reused
// by every later call in the process. Returns a new reference, or null with
// the Python error set.
PyObject* radar_type();

}  // namespace quelta::ext

/* The platform description CPython's headers read, for 64-bit Windows,
 * written by hand for cross-building the extension module with MinGW-w64
 * (tools/windows/check.sh copies the CPython headers of the build machine
 * beside it, in place of their own pyconfig.h).
 *
 * Only what the limited API headers consult: the platform names, the
 * sizes of the C types under LLP64 (long is 32 bits), and linkage through
 * the shared Python DLL (functions and data imported, the module's init
 * function exported). The module links against python3.dll, the stable ABI
 * DLL, never a versioned python3X.dll.
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(Py_LIMITED_API)
#error "this pyconfig.h is for limited API builds on 64-bit Windows only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define NT_INTERRUPT_SUPPORT

/* Linkage: the module imports Python from a DLL and exports PyInit_*. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64 sizes. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_VOID_P 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF__BOOL 1

/* Py_ssize_t is a 64-bit signed integer. */
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX 9223372036854775807LL
#define HAVE_PY_SSIZE_T 1

#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define PY_FORMAT_SIZE_T "ll"

#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_UTIME_H 1
#define HAVE_IO_H 1
#define HAVE_PROCESS_H 1
#define HAVE_CLOCK 1
#define HAVE_STRFTIME 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_STDARG_PROTOTYPES
#define STDC_HEADERS 1

#endif /* Py_CONFIG_H */

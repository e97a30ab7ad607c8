// A libFuzzer harness around an embedded interpreter. It starts Python once,
// imports fuzz/targets.py (which imports Velto.tl) and calls one of its
// targets with every input. The target decides what is a failure: any
// exception that leaves it is printed and ends the process with abort(), so
// libFuzzer records the input as a crash, exactly as it does for a report
// of AddressSanitizer or UndefinedBehaviorSanitizer inside the module.
//
// Built once per target, with VELTO_FUZZ_TARGET naming the function and
// VELTO_FUZZ_PATH the folders (separated by ':') put first on sys.path: the
// fuzz venv's site-packages, where the instrumented build is installed, and
// fuzz/ itself. The environment variable of the same name overrides it.

#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#ifndef VELTO_FUZZ_TARGET
#error "VELTO_FUZZ_TARGET must name the target function"
#endif
#ifndef VELTO_FUZZ_PATH
#define VELTO_FUZZ_PATH ""
#endif

namespace {

struct Release {
  void operator()(PyObject* object) const noexcept { Py_XDECREF(object); }
};
// Owns one reference.
using Owned = std::unique_ptr<PyObject, Release>;

PyObject* g_target;  // strong, kept for the life of the process

[[noreturn]] void fail(const char* what) noexcept {
  std::fprintf(stderr, "velto-fuzz: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

void check_status(PyStatus status) noexcept {
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "velto-fuzz: %s: %s\n", status.func ? status.func : "init",
                 status.err_msg ? status.err_msg : "");
    std::abort();
  }
}

void start_interpreter() noexcept {
  // The interpreter's own allocator would hide heap errors from
  // AddressSanitizer: every allocation goes through malloc instead.
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  check_status(Py_PreInitialize(&pre));

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.install_signal_handlers = 0;  // libFuzzer owns the signals
  config.write_bytecode = 0;
  check_status(PyConfig_SetBytesString(&config, &config.program_name, "velto-fuzz"));
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  check_status(status);
}

void prepend_paths() noexcept {
  const char* env = std::getenv("VELTO_FUZZ_PATH");
  std::string paths = env && *env ? env : VELTO_FUZZ_PATH;
  PyObject* sys_path = PySys_GetObject("path");  // borrowed
  if (!sys_path || !PyList_Check(sys_path)) fail("no sys.path");
  Py_ssize_t at = 0;
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    if (end > start) {
      Owned entry(PyUnicode_DecodeFSDefaultAndSize(paths.data() + start,
                                                   static_cast<Py_ssize_t>(end - start)));
      if (!entry || PyList_Insert(sys_path, at++, entry.get()) < 0) fail("cannot set sys.path");
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_interpreter();
  prepend_paths();
  Owned module(PyImport_ImportModule("targets"));
  if (!module) fail("cannot import targets");
  g_target = PyObject_GetAttrString(module.get(), VELTO_FUZZ_TARGET);
  if (!g_target || !PyCallable_Check(g_target)) fail("no such target");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Owned input(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                        static_cast<Py_ssize_t>(size)));
  if (!input) fail("cannot make the input");
  Owned result(PyObject_CallOneArg(g_target, input.get()));
  if (!result) fail("target " VELTO_FUZZ_TARGET " failed");
  if (PyErr_Occurred()) fail("an exception is set after a successful call");
  return 0;
}

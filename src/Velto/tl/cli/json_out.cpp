// The JSON text of a decoded value, written out as it is made: the velto
// command's output.
//
// The standard library's encoder makes the whole text at once, or streams
// it slowly in Python; neither writes a double that JSON cannot hold, or a
// byte string, in the tagged forms the command reads back. This writer
// walks the value once and hands the text on in blocks, so that a message
// of tens of megabytes costs its value and one block, not a second tree
// and a text of its size.
#include "cli/json_out.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/nesting.h"
#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

// What the writer hands on at a time.
constexpr size_t kBlock = 1 << 16;

// The NaN that float("nan") gives; every other NaN is written by its bits.
constexpr uint64_t kQuietNan = 0x7FF8000000000000ull;

class JsonOut {
 public:
  JsonOut(PyObject* write, int indent) noexcept : write_(write), indent_(indent) {}

  bool value(PyObject* v) noexcept {
    if (v == Py_None) return put("null");
    if (v == Py_True) return put("true");
    if (v == Py_False) return put("false");
    if (PyLong_Check(v)) return integer(v);
    if (PyFloat_Check(v)) return real(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_Check(v)) return text(v);
    if (PyBytes_Check(v)) return byte_string(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
    if (PyDict_Check(v)) return object(v);
    if (PyList_Check(v) || PyTuple_Check(v)) return array(v);
    PyErr_Format(PyExc_TypeError, "Object of type %.200s is not JSON serializable", Py_TYPE(v)->tp_name);
    return false;
  }

  // Hands on what is left.
  bool flush() noexcept {
    if (out_.empty()) return true;
    Ref chunk = Ref::steal(PyBytes_FromStringAndSize(out_.data(), static_cast<Py_ssize_t>(out_.size())));
    if (!chunk) return false;
    written_ += out_.size();
    out_.clear();
    Ref done = Ref::steal(PyObject_CallOneArg(write_, chunk.get()));
    return static_cast<bool>(done);
  }

  size_t written() const noexcept { return written_ + out_.size(); }

 private:
  bool put(const char* s) noexcept { return put(s, std::strlen(s)); }
  bool put(const char* s, size_t n) noexcept {
    try {
      out_.append(s, n);
    } catch (...) {
      PyErr_NoMemory();
      return false;
    }
    return out_.size() < kBlock || flush();
  }

  // Between items: "," before a new line, ", " on one line, as the
  // standard library's encoder writes them.
  bool separator() noexcept { return indent_ < 0 ? put(", ", 2) : put(",", 1); }

  bool newline() noexcept {
    if (indent_ < 0) return true;
    if (!put("\n", 1)) return false;
    for (int i = 0; i < depth_ * indent_; ++i) {
      if (!put(" ", 1)) return false;
    }
    return true;
  }

  bool integer(PyObject* v) noexcept {
    int overflow;
    const long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
      if (small == -1 && PyErr_Occurred()) return false;
      char digits[24];
      const int n = std::snprintf(digits, sizeof digits, "%lld", small);
      return put(digits, static_cast<size_t>(n));
    }
    // Beyond 64 bits (a long read unsigned, an int256): Python's digits.
    Ref text = Ref::steal(PyObject_Str(v));
    if (!text) return false;
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    return utf8 && put(utf8, static_cast<size_t>(size));
  }

  bool real(double d) noexcept {
    if (std::isfinite(d)) {
      // The shortest form that reads back to the same bits, as repr gives.
      char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!text) return false;
      const bool ok = put(text);
      PyMem_Free(text);
      return ok;
    }
    const char* tag;
    char bits_text[24];
    if (std::isinf(d)) {
      tag = d > 0 ? "inf" : "-inf";
    } else {
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      if (bits == kQuietNan) {
        tag = "nan";
      } else {
        std::snprintf(bits_text, sizeof bits_text, "0x%016llx", static_cast<unsigned long long>(bits));
        tag = bits_text;
      }
    }
    return open_tag("@float") && put(tag) && close_tag();
  }

  // A tagged form is an object of one key, laid out as any object is.
  bool open_tag(const char* key) noexcept {
    ++depth_;
    const bool ok = put("{", 1) && newline() && put("\"", 1) && put(key) && put("\": \"", 4);
    --depth_;
    return ok;
  }
  bool close_tag() noexcept { return put("\"", 1) && newline() && put("}", 1); }

  bool text(PyObject* v) noexcept {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);
    if (!utf8) return false;
    if (!put("\"", 1)) return false;
    size_t from = 0;
    const size_t n = static_cast<size_t>(size);
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      if (!put(utf8 + from, i - from)) return false;
      char escaped[8];
      const char* e = escaped;
      switch (c) {
        case '"': e = "\\\""; break;
        case '\\': e = "\\\\"; break;
        case '\n': e = "\\n"; break;
        case '\r': e = "\\r"; break;
        case '\t': e = "\\t"; break;
        case '\b': e = "\\b"; break;
        case '\f': e = "\\f"; break;
        default: std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      }
      if (!put(e)) return false;
      from = i + 1;
    }
    return put(utf8 + from, n - from) && put("\"", 1);
  }

  bool byte_string(const char* data, Py_ssize_t size) noexcept {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!open_tag("@bytes")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const size_t n = static_cast<size_t>(size);
    char quad[4];
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const uint32_t w = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
      quad[0] = kAlphabet[w >> 18];
      quad[1] = kAlphabet[(w >> 12) & 63];
      quad[2] = kAlphabet[(w >> 6) & 63];
      quad[3] = kAlphabet[w & 63];
      if (!put(quad, 4)) return false;
    }
    if (i < n) {
      const uint32_t w = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
      quad[0] = kAlphabet[w >> 18];
      quad[1] = kAlphabet[(w >> 12) & 63];
      quad[2] = i + 1 < n ? kAlphabet[(w >> 6) & 63] : '=';
      quad[3] = '=';
      if (!put(quad, 4)) return false;
    }
    return close_tag();
  }

  bool object(PyObject* dict) noexcept {
    NestingGuard guard(depth_, " while writing JSON");
    if (!guard.ok()) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    bool first = true;
    if (!put("{", 1)) return false;
    while (PyDict_Next(dict, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "keys must be str, not %.200s", Py_TYPE(key)->tp_name);
        return false;
      }
      Ref held_key = Ref::borrow(key);
      Ref held = Ref::borrow(item);
      if ((!first && !separator()) || !newline() || !text(key) || !put(": ", 2) || !value(item)) {
        return false;
      }
      first = false;
    }
    if (first) return put("}", 1);
    --depth_;
    const bool closed = newline() && put("}", 1);
    ++depth_;
    return closed;
  }

  bool array(PyObject* seq) noexcept {
    NestingGuard guard(depth_, " while writing JSON");
    if (!guard.ok()) return false;
    const bool is_list = PyList_Check(seq);
    const Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    if (n == 0) return put("[]", 2);
    if (!put("[", 1)) return false;
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(seq) : n); ++i) {
      Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
      if ((i && !separator()) || !newline() || !value(item.get())) return false;
    }
    --depth_;
    const bool closed = newline() && put("]", 1);
    ++depth_;
    return closed;
  }

  PyObject* write_;      // borrowed: called with each block
  int indent_;           // spaces a level; -1 for one line
  int depth_ = 0;
  std::string out_;
  size_t written_ = 0;
};

}  // namespace

PyObject* write_json(PyObject* value, PyObject* write, int indent) noexcept {
  JsonOut out(write, indent);
  if (!out.value(value) || !out.flush()) return nullptr;
  return PyLong_FromSize_t(out.written());
}

}  // namespace velto

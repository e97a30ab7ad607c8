#include "codec/utf8.h"

#include <cstring>

#include "core/inline.h"

namespace velto {

namespace {

// PyUnicode_DecodeUTF8 does not know the widest character in advance: it
// starts an ASCII str and, at the first wider character, moves to a writer
// that widens and copies what it has so far, then shrinks the result at the
// end. A short text (a name, a title, a caption with an accent or an emoji)
// pays more for that than for decoding. Texts up to this size are decoded
// here instead, in one pass into a buffer of code points, then copied into
// a str of the right kind; longer ones spend their time in the decoding
// loop, where CPython's is as good as any.
constexpr uint32_t kShortText = 1024;

constexpr uint64_t kHighBits = 0x8080808080808080u;

// Whether the eight bytes at `s` are all ASCII.
bool ascii_word(const uint8_t* s) noexcept {
  uint64_t word;
  std::memcpy(&word, s, sizeof word);
  return !(word & kHighBits);
}

// The length of the ASCII run that starts `s`, up to `n`.
size_t ascii_prefix(const uint8_t* s, size_t n) noexcept {
  size_t i = 0;
  while (n - i >= 8 && ascii_word(s + i)) i += 8;
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

bool is_continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes strict UTF-8 from `s` to `end` into `out`; returns the number of
// code points, or -1 for anything strict UTF-8 refuses (overlong forms,
// surrogates, code points past U+10FFFF, cut or stray continuation bytes).
// `*widest` gets the largest code point.
Py_ssize_t decode_points(const uint8_t* s, const uint8_t* end, Py_UCS4* out, Py_UCS4* widest) noexcept {
  Py_UCS4* const start = out;
  Py_UCS4 max = 0;
  while (s < end) {
    const uint8_t b = *s;
    if (b < 0x80) {
      // ASCII between the wider characters (spaces, words in Latin
      // script) eight bytes at a time where it runs that long.
      if (end - s >= 8 && ascii_word(s)) {
        for (int i = 0; i < 8; ++i) out[i] = s[i];
        out += 8;
        s += 8;
        continue;
      }
      *out++ = b;
      s += 1;
      continue;
    }
    const size_t left = static_cast<size_t>(end - s);
    Py_UCS4 c;
    if (b < 0xC2) {  // a continuation byte, or the lead of an overlong pair
      return -1;
    } else if (b < 0xE0) {
      if (left < 2 || !is_continuation(s[1])) return -1;
      c = (Py_UCS4{b} & 0x1F) << 6 | (s[1] & 0x3Fu);
      s += 2;
    } else if (b < 0xF0) {
      if (left < 3 || !is_continuation(s[1]) || !is_continuation(s[2])) return -1;
      // E0 must not start an overlong form, ED must not start a surrogate.
      if ((b == 0xE0 && s[1] < 0xA0) || (b == 0xED && s[1] > 0x9F)) return -1;
      c = (Py_UCS4{b} & 0x0F) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
      s += 3;
    } else if (b < 0xF5) {
      if (left < 4 || !is_continuation(s[1]) || !is_continuation(s[2]) || !is_continuation(s[3])) return -1;
      // F0 must not start an overlong form, F4 must not pass U+10FFFF.
      if ((b == 0xF0 && s[1] < 0x90) || (b == 0xF4 && s[1] > 0x8F)) return -1;
      c = (Py_UCS4{b} & 0x07) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
      s += 4;
    } else {
      return -1;
    }
    if (c > max) max = c;
    *out++ = c;
  }
  *widest = max;
  return out - start;
}

// Fills a str of `Char`: the ASCII prefix, then the decoded code points,
// each of which fits `Char`.
template <typename Char>
void fill(Char* out, const uint8_t* ascii, size_t ascii_length, const Py_UCS4* points, Py_ssize_t count) noexcept {
  for (size_t i = 0; i < ascii_length; ++i) out[i] = static_cast<Char>(ascii[i]);
  out += ascii_length;
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = static_cast<Char>(points[i]);
}

PyObject* decode_with_python(const uint8_t* data, uint32_t n) noexcept {
  return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), n, "strict");
}

}  // namespace

// The str is the one CPython's decoder would make: the same characters in
// the same (narrowest) kind, and for a text of one character below U+0100
// the same shared str (PyUnicode_FromOrdinal hands out the one CPython's
// decoder does). What is not decoded here goes to CPython, so that the
// caller gets its exact result or exception: bytes that are not valid UTF-8
// (the UnicodeDecodeError names the reason and the position), and long
// texts.
//
// Not inline: the buffer below must stay out of the frames of the
// recursive readers that call this.
VELTO_NOINLINE PyObject* decode_utf8(const uint8_t* data, uint32_t n) noexcept {
  const size_t ascii = ascii_prefix(data, n);
  if (ascii == n) {
    if (n == 1) return PyUnicode_FromOrdinal(data[0]);
    PyObject* str = PyUnicode_New(n, 127);
    if (str) std::memcpy(PyUnicode_DATA(str), data, n);
    return str;
  }
  if (n > kShortText) return decode_with_python(data, n);

  Py_UCS4 points[kShortText];
  Py_UCS4 widest = 0;
  const Py_ssize_t count = decode_points(data + ascii, data + n, points, &widest);
  if (count < 0) return decode_with_python(data, n);
  // One character (the cursor stopped at a wide one, so it is that one):
  // the shared str where CPython shares it.
  if (ascii + static_cast<size_t>(count) == 1) return PyUnicode_FromOrdinal(points[0]);
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(ascii) + count, widest);
  if (!str) return nullptr;
  void* out = PyUnicode_DATA(str);
  if (widest < 0x100) {
    fill(static_cast<Py_UCS1*>(out), data, ascii, points, count);
  } else if (widest < 0x10000) {
    fill(static_cast<Py_UCS2*>(out), data, ascii, points, count);
  } else {
    fill(static_cast<Py_UCS4*>(out), data, ascii, points, count);
  }
  return str;
}

}  // namespace velto

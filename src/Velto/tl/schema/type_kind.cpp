#include "schema/type_kind.h"

#include <string>

#include "core/errors.h"

namespace velto {

namespace {

// Classifies the text read through `at(i)` (a code point, or a byte of UTF-8:
// every text compared against is ASCII, so both give the same answer).
template <class At>
TLTypeKind classify(size_t n, At at) noexcept {
  // For "flags.0?true", start becomes 8 and end 12, leaving "true"; without a "?" the whole text
  // is compared.
  size_t start = 0;
  size_t end = n;
  for (size_t i = 0; i < n; ++i) {
    if (at(i) == '?') {
      start = i + 1;
      for (size_t j = start; j < n; ++j) {
        if (at(j) == '?') {
          end = j;
          break;
        }
      }
      break;
    }
  }
  auto begins = [&](std::string_view lit) {
    // start never passes end, so the unsigned subtraction cannot wrap, and this test keeps reads
    // inside the piece.
    if (end - start < lit.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k) {
      if (at(start + k) != static_cast<unsigned char>(lit[k])) return false;
    }
    return true;
  };
  auto equals = [&](std::string_view lit) { return end - start == lit.size() && begins(lit); };

  // An exact name first, then a prefix, then the row that takes the rest.
  for (const KindNames& row : kKindNames) {
    for (std::string_view name : row.names) {
      // Without the empty check, an empty text would match the unused second entry of the TL_LONG
      // row.
      if (!name.empty() && equals(name)) return row.kind;
    }
  }
  for (const KindNames& row : kKindNames) {
    if (!row.prefix.empty() && begins(row.prefix)) return row.kind;
  }
  return TL_OBJECT;  // the row with neither
}

}  // namespace

int flag_word_of(std::string_view name, std::string_view type_text, WireMode mode) noexcept {
  // Velto.tl's flag words go by name alone; on the TL wire a flag word is
  // a parameter of type `#`, and a "flags" of another type is a field.
  if (mode == WireMode::tl && type_text != "#") return -1;
  for (int word = 0; word < 2; ++word) {
    if (name == kFlagWords[word]) return word;
  }
  return -1;
}

namespace {

void remove_all(std::string& text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t hit; (hit = text.find(what, from)) != std::string::npos; from = hit + what.size()) {
    out.append(text, from, hit - from);
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

}  // namespace

bool _parse_type(PyObject* type_text, TLTypeKind* kind) noexcept {
  // This must come first, since the PyUnicode macros below do not check for a str.
  if (type_text == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    add_traceback(Op::ParseType);
    return false;
  }
  const int width = PyUnicode_KIND(type_text);
  const void* data = PyUnicode_DATA(type_text);
  *kind = classify(static_cast<size_t>(PyUnicode_GET_LENGTH(type_text)),
                   [&](size_t i) { return PyUnicode_READ(width, data, i); });
  return true;
}

TLTypeKind classify_type(std::string_view type_text) noexcept {
  return classify(type_text.size(),
                  [&](size_t i) { return static_cast<unsigned char>(type_text[i]); });
}

std::string_view proper_type_text(std::string_view type_text) noexcept {
  const size_t question = type_text.find('?');
  if (question == std::string_view::npos) return type_text;
  type_text.remove_prefix(question + 1);
  return type_text.substr(0, type_text.find('?'));
}

std::string vector_element_text(std::string_view type_text) {
  // Nested vectors collapse to the innermost element: "Vector<Vector<int>>" gives "int".
  std::string text(type_text);
  remove_all(text, "Vector<");
  remove_all(text, ">");
  return text;
}

}  // namespace velto

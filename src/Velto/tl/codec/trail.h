// Where in a message or a value an error happened, for errors that name
// the place ("$.users[0].id").
//
// The place is gathered only as an error unwinds: the reader or writer that
// fails marks the byte it failed at, and each object and vector that the
// error passes out of notes the key or the index it was at, the innermost
// first. A call without a trail (Velto.tl's) never builds one, and a call
// with one pays nothing until something fails.
#pragma once

#include <Python.h>

#include <cstdint>

#include "codec/nesting.h"

namespace velto {

class ErrorTrail {
 public:
  // User-provided, so that the steps are not zeroed on every call: only
  // those below count_ are ever read.
  ErrorTrail() noexcept {}
  ErrorTrail(const ErrorTrail&) = delete;
  ErrorTrail& operator=(const ErrorTrail&) = delete;

  // The error happened within the value of the parameter named `key`
  // (borrowed: a name the schema holds).
  void note_key(PyObject* key) noexcept { note({key, 0}); }
  // ... within element `index` of a vector.
  void note_index(Py_ssize_t index) noexcept { note({nullptr, index}); }

  // Decoding: the error is at byte `at` of the input (where the value that
  // could not be read starts). The first mark, the innermost, stands.
  void mark(uint64_t at) noexcept {
    if (marked_) return;
    marked_ = true;
    position_ = at;
  }
  bool marked() const noexcept { return marked_; }
  uint64_t position() const noexcept { return position_; }

  // The steps `inner` noted, as the innermost of this one's: an error
  // inside a message that another reading read (a packed one).
  void adopt_steps(const ErrorTrail& inner) noexcept {
    for (uint32_t i = 0; i < inner.count_; ++i) note(inner.steps_[i]);
    if (inner.has_unknown_id_) note_unknown_id(inner.unknown_id_);
    if (inner.text_entry_) note_text_field(inner.text_entry_, inner.text_param_);
  }

  // Decoding: the error is an id the schema has no constructor of.
  void note_unknown_id(uint32_t id) noexcept {
    if (has_unknown_id_) return;
    has_unknown_id_ = true;
    unknown_id_ = id;
  }
  bool has_unknown_id() const noexcept { return has_unknown_id_; }
  uint32_t unknown_id() const noexcept { return unknown_id_; }

  // Decoding: the error is text that is not UTF-8, in the parameter
  // `param` of the entry `entry` (borrowed: the schema's names). The
  // innermost stands.
  void note_text_field(const char* entry, const char* param) noexcept {
    if (text_entry_) return;
    text_entry_ = entry;
    text_param_ = param;
  }
  const char* text_entry() const noexcept { return text_entry_; }
  const char* text_param() const noexcept { return text_param_; }

  // New reference: the place as a JSON path, "$" followed by ".name" (or
  // "['name']" for a name that is no identifier) and "[index]" steps,
  // outermost first; null with an exception set.
  PyObject* path() const noexcept;

 private:
  struct Step {
    PyObject* key;  // borrowed; null for an index
    Py_ssize_t index;
  };

  void note(Step step) noexcept {
    // Each level of nesting notes one step at most.
    if (count_ < kSteps) steps_[count_++] = step;
  }

  static constexpr uint32_t kSteps = kMaxNesting + 2;
  Step steps_[kSteps];
  uint32_t count_ = 0;
  bool marked_ = false;
  uint64_t position_ = 0;
  bool has_unknown_id_ = false;
  uint32_t unknown_id_ = 0;
  const char* text_entry_ = nullptr;
  const char* text_param_ = nullptr;
};

}  // namespace velto

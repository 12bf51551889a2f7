// A small terminal form engine: text inputs (with validation and hidden input), single and
// multiple choice, yes/no questions and notes, in groups that can hide on a condition. It draws
// on a terminal, or asks plain line-by-line prompts in accessible mode (for screen readers, and
// wherever TERM is "dumb").
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::ui {

// "aborted": the operator ended the form (Ctrl-C).
extern const Error ErrAborted;

// A text input. It starts from *value and writes the answer back there once it passes validate
// (when given); a refused answer shows the validator's message and stays on the field.
struct Input {
  std::string title;
  std::string description;
  std::string* value = nullptr;
  bool hidden = false;  // typed characters are shown masked
  std::function<Result<void>(const std::string&)> validate;
};

struct Option {
  std::string label;
  std::string value;
  bool selected = false;  // preselected in a multiple choice
};

// A single choice. It starts on the option whose value is *value (else the first) and writes
// the chosen option's value back.
struct Select {
  std::string title;
  std::string description;
  std::vector<Option> options;
  std::string* value = nullptr;
};

// A multiple choice. It starts with the options marked selected and writes the chosen values
// back, in the order of the options.
struct MultiSelect {
  std::string title;
  std::string description;
  std::vector<Option> options;
  std::vector<std::string>* values = nullptr;
};

// A yes/no question. It starts on *value and writes the answer back.
struct YesNo {
  std::string title;
  std::string description;
  bool* value = nullptr;
  std::string affirmative = "Yes";
  std::string negative = "No";
};

// Text to read, nothing to answer. With a button label the note shows that button, which Enter
// presses; in plain prompts it then waits for Enter.
struct Note {
  std::string title;
  std::string description;
  std::string button;
};

using Field = std::variant<Input, Select, MultiSelect, YesNo, Note>;

struct Group {
  std::vector<Field> fields;
  // When set and true at the moment the group is reached, the group is skipped.
  std::function<bool()> hide;
};

struct FormOptions {
  int in_fd = 0;   // answers are read here
  int out_fd = 2;  // the form is drawn here
  bool accessible = false;
  int width = 0;  // columns to draw in; 0 reads the terminal of out_fd (80 when unknown)
};

// Runs the groups in order. Each field's answer is written to its variable once the field is
// done, so a later group's hide condition sees the answers before it. Fails with ErrAborted, with
// the context's error once it is done, or when the input ends before the form does.
Result<void> RunForm(const Context& ctx, std::vector<Group>& groups, const FormOptions& options);

}  // namespace zarnu::ui

// The JSON records of the pipeline endpoint, shared by the client and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/hrana/hrana.h"

namespace zarnu::hrana::detail {

// A batch step's condition: "ok" on a step, or "not" of a nested condition.
struct Condition {
  std::string type;
  int step = 0;
  std::shared_ptr<const Condition> cond;
};

// The condition "ok" on step i.
Condition okCondition(int step);
// The condition "not" of c.
Condition notCondition(Condition c);

// Appends the JSON of a value ({"type":…,"value":…} or {"type":"blob","base64":…}). Fails with
// "%v cannot be sent to libSQL" for a NaN or infinite double.
Result<void> encodeValue(const Value& v, std::string& out);
// Appends the JSON of a statement: "sql", "args" (always an array) and "want_rows": true.
Result<void> encodeStmt(const Stmt& s, std::string& out);
// Appends the JSON of a condition.
void encodeCondition(const Condition& c, std::string& out);

// Reads a value; fails with "unknown value type %q" or the parse failure of its member.
Result<Value> decodeValue(const nlohmann::json& v);
// Reads an execute result: its column names in order and every value of every row; a row with
// another number of values than there are columns fails with rowWidthError.
Result<Rows> decodeResult(const nlohmann::json& result);
// "the database answered a row of <values> values for <columns> columns".
Error rowWidthError(size_t values, size_t columns);

// One entry of the response's "results".
struct RequestResult {
  std::string type;
  bool has_error = false;
  std::string error;  // the error's "message"
  bool has_response = false;
  nlohmann::json result;  // the response's "result", as sent
};
// Reads a response body's "results"; every other member is ignored.
Result<std::vector<RequestResult>> decodeResponse(std::string_view body);

// One batch step's outcome.
struct StepOutcome {
  bool has_result = false;  // a non-null entry in "step_results"
  bool has_error = false;   // a non-null entry in "step_errors"
  std::string error;        // its "message"
};
// Reads a batch result's "step_results" and "step_errors".
Result<std::vector<StepOutcome>> decodeBatchResult(const nlohmann::json& result);

// The statement on one line (runs of white space as one blank), cut to 120 bytes and "…".
std::string short_(std::string_view sql);

// A double in the fewest digits that read back to it: exponent form ("1e+06", "2.5e-05") when
// the decimal exponent is below -4 or at least 6, plain decimal otherwise.
std::string formatFloat(double d);

// The bytes of standard base64 text, padded or not (line ends are skipped); the reverse of
// base::EncodeBase64, which writes the blobs sent.
Result<std::string> decodeBase64(std::string_view text);
// decodeBase64 over the n bytes at text themselves; the number of bytes decoded.
Result<size_t> decodeBase64InPlace(char* text, size_t n);

// A base-10 signed 64-bit integer; fails with "parsing %q: invalid syntax" or "… value out of
// range".
Result<int64_t> parseInt(std::string_view s);

// Reads the answer to one execute request followed by sent - 1 others (the close) into a Page,
// in place and without a JSON tree, failing as Execute does for that statement (sql names it).
Result<Page> decodePage(std::string body, size_t sent, std::string_view sql);
// The rows decoded by decodeResult as a Page.
Page pageOfRows(Rows rows);
// The text of the JSON string at the start of json.
Result<std::string> readJSONString(std::string_view json);

}  // namespace zarnu::hrana::detail

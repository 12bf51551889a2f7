// A stand-in for a libSQL server in tests: answers Hrana-over-HTTP pipeline requests (execute,
// batch with conditions, close) from a local SQLite database, without the real server's limits
// on answer and value sizes. Requests it cannot read get the real server's 400.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/testutil/http_fixture.h"

struct sqlite3;

namespace zarnu::dbcopy {

class FakeLibSQL {
 public:
  explicit FakeLibSQL(const std::filesystem::path& path);
  ~FakeLibSQL();
  FakeLibSQL(const FakeLibSQL&) = delete;

  // Serves one POST to /v2/pipeline.
  testutil::HTTPFixture::Response Serve(const testutil::HTTPFixture::Request& req);
  // A handler for HTTPFixture::Handle.
  testutil::HTTPFixture::Handler Handler() {
    return [this](const testutil::HTTPFixture::Request& r) { return Serve(r); };
  }

 private:
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace zarnu::dbcopy

// Helpers of the copy's tests: a recording proxy in front of the real server and readers of
// the pipeline requests it saw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/dbcopy/local.h"
#include "internal/hrana/hrana.h"
#include "internal/testutil/http_fixture.h"

namespace zarnu::dbcopy::testing {

// Sends every request that reaches the fixture on to base (the real server), Host header and
// body as they came, and hands back its answer. When override gives an answer for a request's
// body, that answer goes back instead and nothing is sent on.
using Override =
    std::function<std::optional<testutil::HTTPFixture::Response>(const nlohmann::json& body)>;
void Forward(testutil::HTTPFixture& fixture, const std::string& base, Override override = {});

// One pipeline request as the tests look at it: each request's kind and its statements.
struct Sent {
  std::string type;                  // "execute" or "batch"
  std::vector<std::string> sql;      // one for execute, every step's for batch
  std::vector<nlohmann::json> args;  // each statement's "args"
};
// The requests (close left out) of every pipeline call the fixture saw, in order.
std::vector<Sent> SentRequests(const testutil::HTTPFixture& fixture);

// A client of the database at url without a token, sending host as the Host header when it is
// not empty; fails the test when the URL is refused.
hrana::Client ClientFor(const std::string& url, const std::string& host = "");

// Runs statements on the database, failing the test on error.
void RunSQL(const hrana::Client& db, const std::vector<std::string>& statements);
// Every row of a query, failing the test on error.
std::vector<hrana::Row> Rows(const hrana::Client& db, const std::string& sql);
// The same of a local file.
std::vector<hrana::Row> LocalRows(const std::filesystem::path& path, const std::string& sql);
// Makes a local SQLite file with these statements.
void MakeFile(const std::filesystem::path& path, const std::vector<std::string>& statements);

}  // namespace zarnu::dbcopy::testing

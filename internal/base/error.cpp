/*
 * Builds errors as immutable nodes that point to the nodes they wrap. A node's causes exist before
 * it does, so the links cannot form a cycle and the searches come to an end. Wrapping, adding a
 * detail and joining each make a new node on top and leave the old ones untouched, which is why
 * copies can share them.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace zarnu::base {

// Each of these owns one node, and the address of that node is its identity; a second Error with
// the same text does not match.
const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, {}})) {}

Error::Error(const char* message) : Error(std::string(message)) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), {cause.node_}, {}})) {}

std::optional<Error> Error::Unwrap() const {
  if (node_->causes.empty()) return std::nullopt;
  return Error(node_->causes.front());
}

std::vector<Error> Error::Causes() const {
  std::vector<Error> out;
  for (const auto& c : node_->causes) out.push_back(Error(c));
  return out;
}

bool Error::Is(const Error& target) const {
  // Error chains are trees of shared immutable nodes; walk them without recursion limits.
  std::vector<const Node*> todo{node_.get()};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n == target.node_.get()) return true;
    for (const auto& c : n->causes) todo.push_back(c.get());
  }
  return false;
}

// Takes nodes from the front, level by level, so the detail nearest the outermost error wins. The
// pointer leads into a node and is valid while some Error keeps that node alive.
const std::any* Error::find(const std::type_info& type) const {
  std::vector<const Node*> todo{node_.get()};
  while (!todo.empty()) {
    const Node* n = todo.front();
    todo.erase(todo.begin());
    if (n->detail.has_value() && n->detail.type() == type) return &n->detail;
    for (const auto& c : n->causes) todo.push_back(c.get());
  }
  return nullptr;
}

Error Error::withDetail(std::any detail) const {
  // The old node becomes the cause of the new one, so Is() still finds it and earlier details
  // remain reachable. A new detail of the same type hides the older one. The result does not
  // compare equal to the original.
  return Error(std::make_shared<const Node>(Node{node_->message, {node_}, std::move(detail)}));
}

std::optional<Error> Join(const std::vector<std::optional<Error>>& errs) {
  std::string message;
  std::vector<std::shared_ptr<const Error::Node>> causes;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!message.empty()) message += '\n';
    message += e->message();
    causes.push_back(e->node_);
  }
  // A single present error is still wrapped in a new node: Is() finds it, but the two do not
  // compare equal.
  if (causes.empty()) return std::nullopt;
  return Error(std::make_shared<const Error::Node>(Error::Node{message, causes, {}}));
}

Error ErrnoError(std::string_view op, const std::string& path, int code) {
  std::string message = fmt::format("{} {}: {}", op, path, std::strerror(code));
  // ErrNotExist ends up two levels down, below the node with the detail and the node with the
  // message.
  if (code == ENOENT) return Error(std::move(message), ErrNotExist).With(Errno{code});
  if (code == EEXIST) return Error(std::move(message), ErrExist).With(Errno{code});
  return Error(std::move(message)).With(Errno{code});
}

// Without a path no fixed error is wrapped, even for ENOENT; callers can tell the code from the
// Errno detail.
Error ErrnoError(std::string_view op, int code) {
  std::string message = fmt::format("{}: {}", op, std::strerror(code));
  return Error(std::move(message)).With(Errno{code});
}

}  // namespace zarnu::base

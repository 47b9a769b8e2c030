/*
 * Builds error values as chains of immutable, shared nodes and answers questions about them by
 * walking from the outermost node inwards. Wrapping puts a new node in front of the cause's node,
 * while attaching a classifier or a detail copies a node and records which one it came from. Quote
 * stands apart and only escapes text.
 */
#include "core/Error.h"

namespace brasklet {

struct Error::Node {
  std::string text;
  ErrorKind kind = ErrorKind::Plain;
  std::shared_ptr<const Node> cause;
  std::function<std::string()> classify;
  std::any detail;
  // For a copy made by WithClassify: the node it was made from, so identity survives the copy.
  std::shared_ptr<const Node> origin;
};

Error::Error(std::string text, ErrorKind kind)
    : node_(std::make_shared<const Node>(Node{std::move(text), kind, nullptr, {}, {}, nullptr})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  return WrapText(fmt::format("{}: {}", context, cause.Text()), cause);
}

// The new node has its own kind, Plain unless given, so Kind() does not show the cause's kind;
// HasKind still finds it further down the chain.
Error Error::WrapText(std::string text, const Error& cause, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{std::move(text), kind, cause.node_, {}, {}, nullptr}));
}

const std::string& Error::Text() const { return node_->text; }
ErrorKind Error::Kind() const { return node_->kind; }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::WithClassify(std::function<std::string()> classify) const {
  Node copy = *node_;
  copy.classify = std::move(classify);
  // A copy of a copy points straight at the first node, so Is needs to look back only one step.
  copy.origin = node_->origin ? node_->origin : node_;
  return Error(std::make_shared<const Node>(std::move(copy)));
}

const std::function<std::string()>& Error::Classify() const { return node_->classify; }

Error Error::WithDetail(std::any detail) const {
  Node copy = *node_;
  copy.detail = std::move(detail);
  copy.origin = node_->origin ? node_->origin : node_;
  return Error(std::make_shared<const Node>(std::move(copy)));
}

const std::any& Error::Detail() const { return node_->detail; }

bool Error::Is(const Error& target) const {
  // Resolving the target to its origin makes the test work in both directions: a copy with a
  // detail matches its original, and the original matches the copy.
  const Node* want = target.node_->origin ? target.node_->origin.get() : target.node_.get();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == want || n->origin.get() == want) return true;
  }
  return false;
}

bool Error::HasKind(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // As unsigned char, bytes from 0x80 up are not taken for control characters, so UTF-8 passes
  // through unchanged; byte 0x01 becomes \x01.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace brasklet

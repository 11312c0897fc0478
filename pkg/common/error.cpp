/*
 * Builds errors as immutable shared nodes: New makes a leaf, Wrap links a cause, Join collects the
 * non-nil siblings, and Is walks cause chains and joined lists comparing node addresses.
 */
#include "pkg/common/error.hpp"

namespace qel::common {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errors) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errors) {
    if (!e) continue;
    // The separator comes before every text after the first, so Join of nil, "a" and "b" gives
    // "a;b".
    if (!n->joined.empty()) n->text += ";";
    n->text += e.Text();
    n->joined.push_back(e.node_);
  }
  if (n->joined.empty()) return Error();
  return Error(std::move(n));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::IsNode(const std::shared_ptr<const Node>& n, const Node* target) {
  for (const Node* cur = n.get(); cur != nullptr; cur = cur->cause.get()) {
    // Identity, not text: two separate New("x") errors never match.
    if (cur == target) return true;
    for (const auto& j : cur->joined) {
      if (IsNode(j, target)) return true;
    }
  }
  return false;
}

bool Error::Is(const Error& target) const {
  // A nil target matches only a nil error.
  if (!target.node_) return !node_;
  return IsNode(node_, target.node_.get());
}

}  // namespace qel::common

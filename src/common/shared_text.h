// Immutable text that every copy shares: a copy costs a reference count, not
// an allocation and a copy of the bytes. For a value that repeats across many
// records (one bundle id names the thousands of chunks it holds). Reads like
// a const std::string wherever one is expected. Copies may live on any
// threads; the text never changes.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace qvl {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  static const std::string& empty_text();
  std::shared_ptr<const std::string> text_;
};

}  // namespace qvl

#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/templates/template.h"

namespace brindle::platform::templates {

// The templates of a views directory, parsed once and looked up by their relative path.
class TemplateSet {
 public:
  // Parses every .tpl and .html file below views_dir, named like "index/js.html"; a missing
  // directory gives an empty set. The error names the file and, as its position, the line.
  static std::expected<TemplateSet, Error> Load(const std::filesystem::path& views_dir, std::string_view open,
                                                std::string_view close);

  const Template* Find(std::string_view name) const;
  // Fills the named template. The server answers 500 for a name it does not know (kind
  // kNoSuchTemplate) and an empty 200 for a failure while filling one.
  std::expected<std::string, Error> Render(std::string_view name, const TemplateData& data) const;
  std::size_t Size() const { return templates_.size(); }

 private:
  std::map<std::string, Template, std::less<>> templates_;
};

}  // namespace brindle::platform::templates

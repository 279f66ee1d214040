#include "platform/templates/template_set.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/sys/files/file.h"
#include "platform/sys/files/path.h"

namespace brindle::platform::templates {
namespace {

// Templates named js.html, *.js.html or *.js.tpl are plain JavaScript served as scripts of their
// own (a browser runs a cross-origin script only when its body is plain script).
TemplateStart StartOf(std::string_view name) {
  const std::string_view base = name.substr(name.rfind('/') + 1);
  const bool script = base == "js.html" || base.ends_with(".js.html") || base.ends_with(".js.tpl");
  return script ? TemplateStart::kScript : TemplateStart::kHtml;
}

}  // namespace

std::expected<TemplateSet, Error> TemplateSet::Load(const std::filesystem::path& views_dir, std::string_view open,
                                                    std::string_view close) {
  namespace fs = std::filesystem;
  TemplateSet set;
  const std::string dir_text = sys::Utf8FromPath(views_dir);
  std::error_code error;
  if (!fs::exists(views_dir, error)) {
    if (error) return std::unexpected(TemplateFileError(dir_text, 0, "无法访问模板文件夹：" + ErrorCodeText(error)));
    return set;
  }
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(views_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path extension = it->path().extension();
    if (it->is_regular_file(error) && (extension == ".tpl" || extension == ".html")) files.push_back(it->path());
  }
  if (error) return std::unexpected(TemplateFileError(dir_text, 0, "无法列出模板文件：" + ErrorCodeText(error)));
  std::ranges::sort(files);  // a stable order makes the reported failure the same on every run
  for (const fs::path& file : files) {
    std::string name = sys::Utf8FromPath(file.lexically_relative(views_dir));
    std::ranges::replace(name, '\\', '/');
    auto text = sys::ReadFile(sys::Utf8FromPath(file));
    if (!text) return std::unexpected(TemplateFileError(name, 0, text.error().message));
    auto parsed = ParseTemplate(name, *text, open, close, StartOf(name));
    if (!parsed) return std::unexpected(parsed.error());
    set.templates_.emplace(name, std::move(*parsed));
  }
  return set;
}

const Template* TemplateSet::Find(std::string_view name) const {
  const auto found = templates_.find(name);
  return found == templates_.end() ? nullptr : &found->second;
}

std::expected<std::string, Error> TemplateSet::Render(std::string_view name, const TemplateData& data) const {
  const Template* parsed = Find(name);
  if (parsed == nullptr) {
    return std::unexpected(Error{"没有名为 " + std::string(name) + " 的模板", ErrorKind::kNoSuchTemplate});
  }
  return templates::Render(*parsed, data);
}

}  // namespace brindle::platform::templates

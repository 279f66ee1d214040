/*
 * Compares a fresh address listing with the entries last known to be in the address file, and
 * rewrites the file when they differ. The constructor loads that baseline by splitting the file's
 * text at commas. Check turns a listing into entries, compares both sides as sets, and moves the
 * baseline on only after a successful write, so a failed write leaves the difference in place for
 * the next call.
 */
#include "agent/address_watch.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/addresses.h"
#include "agent/runtime_dir.h"
#include "platform/log/logger.h"
#include "platform/sys/files/file.h"

namespace brindle::agent {
namespace {

namespace log = platform::log;

std::vector<std::string> SplitAddressText(const std::string& text) {
  std::vector<std::string> entries;
  // Without this return an empty text would give one empty entry, because the piece after the last
  // comma is pushed unconditionally.
  if (text.empty()) return entries;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
    entries.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  entries.push_back(text.substr(start));
  return entries;
}

// Works on its own copy, so the caller's list keeps its order for the write and the log line.
std::vector<std::string> AsSet(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

}  // namespace

AddressWatch::AddressWatch(std::string root, std::string port, AddressSource source)
    : root_(std::move(root)),
      port_(std::move(port)),
      source_(source ? std::move(source) : AddressSource(ListIPs)),
      published_(SplitAddressText(platform::sys::ReadFile(JoinPath(root_, kAddressFile)).value_or(""))) {}

bool AddressWatch::Check() {
  auto ips = source_();
  if (!ips) {
    if (!listing_failed_) log::Warning("获取本机网络地址出错：{}", ips.error());
    listing_failed_ = true;
    return false;
  }
  listing_failed_ = false;
  if (ips->empty()) return false;

  std::vector<std::string> entries = AddressEntries(port_, *ips);
  if (AsSet(entries) == AsSet(published_)) return false;
  if (auto written = WriteAddressEntries(root_, entries); !written) {
    if (!writing_failed_) log::Error("写入地址临时文件出错：{}", written.error());
    writing_failed_ = true;
    return false;
  }
  writing_failed_ = false;
  log::Informational("本机地址已变更：{} -> {}", fmt::join(published_, ","), fmt::join(entries, ","));
  published_ = std::move(entries);
  return true;
}

}  // namespace brindle::agent

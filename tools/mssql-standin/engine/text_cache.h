// A bounded, thread-safe map from texts to immutable values, for work the
// engine would otherwise repeat on every call with the same text (tokens of
// a batch, translations, parameter declarations).
//
//   TextCache<Parsed> parsed(1024);
//   std::shared_ptr<const Parsed> p = parsed.Find(text);
//   if (!p) parsed.Put(text, p = std::make_shared<const Parsed>(...));
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace standin {

template <typename V>
class TextCache {
 public:
  explicit TextCache(std::size_t limit) : limit_(limit) {}
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  std::shared_ptr<const V> Find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }

  // Keeps `value` under `key`. A full cache starts over: the texts a client
  // sends again and again come back at once, and odd ones do not pile up.
  void Put(const std::string& key, std::shared_ptr<const V> value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (map_.size() >= limit_) map_.clear();
    map_[key] = std::move(value);
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const V>>
      map_;  // guarded by mu_
};

}  // namespace standin

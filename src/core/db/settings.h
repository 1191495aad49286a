// The `database` section: its three layouts, nodes and their keys, the link
// format, `extra` pairs, node picking by role and weight, and the connection
// items built from a node.
//
//   Result<std::vector<NodeSettings>> nodes = ReadGroup(input, "default");
//   auto items = ConnectionItems(nodes->front());
//   // {"user id","sa"},{"password","..."},{"server","db1"},{"encrypt","disable"}…
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace itemgate::config {
class Value;
}

namespace itemgate::db {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One database node: every key of a node, with its default.
struct NodeSettings {
  std::string link;
  std::string type;
  std::string host;
  std::string port;
  std::string user;
  std::string pass;
  std::string name;
  std::string extra;
  std::string role;
  std::int64_t weight = 0;
  bool debug = false;
  bool dry_run = false;
  std::string prefix;
  std::int64_t max_idle = 10;                     // 0 or less read as 10
  std::int64_t max_open = 0;                      // 0: no limit
  std::int64_t max_life_ns = 30'000'000'000LL;    // 0 or less read as 30 s
  std::int64_t query_timeout_ns = 0;              // 0: none
  std::int64_t exec_timeout_ns = 0;
  std::int64_t tran_timeout_ns = 0;
  std::int64_t prepare_timeout_ns = 0;
  std::string created_at, updated_at, deleted_at;
  bool time_maintain_disabled = false;
  std::string charset = "utf8", protocol = "tcp", timezone, namespace_;

  // The pairs of `extra` (from the link's parameters when it has some).
  Pairs extra_pairs;

  bool IsMaster() const { return role != "slave"; }
};

// What the handle is made from: the section (a map, or null when missing)
// and, when no configuration file exists at all, the reader's search error.
struct SectionInput {
  bool file_missing = false;
  std::string search_error;
  std::string name = "database";  // the section's key in the file
  std::shared_ptr<const config::Value> section;
};

// The expected link form, shown in link errors.
inline constexpr std::string_view kLinkPattern =
    "type:username:password@protocol(host:port)/dbname?param1=value1&...&"
    "paramN=valueN";

// Splits `extra` into pairs "key=value" joined by "&". Keys and values may
// carry %XX escapes (so "&" and "=" can be written %26 and %3D). A key may
// not hold ; { } or = (it becomes a keyword of the connection text). Fails
// with code 53 "invalid extra configuration: <extra>: <reason>".
Result<Pairs> ParseExtra(std::string_view extra);

// Reads one node map by the settings key rules, then its link (with the
// node's type put in front when the link does not begin with it), then lets
// the link's or the node's `extra` pairs set node keys of the same names.
// Fails with code 53 for a link that does not fit (the link itself is never
// repeated) or unreadable extra, code 56 for a value of the wrong form.
Result<NodeSettings> ReadNode(const config::Value& map);

// The nodes of `group` from the section, by the three layouts. Fails with
// the codes 53, 56 and 57 and their messages, and with code 52 when a
// node's connection parameters cannot be written for its driver.
Result<std::vector<NodeSettings>> ReadGroup(const SectionInput& input,
                                            std::string_view group);

// The most connections every group of the section may hold open at once:
// the sum of `maxOpen` over all their nodes. 0 when that has no bound (a
// node without `maxOpen`) or the section cannot be read; the statement
// log's `logger` map is no group.
std::int64_t MostOpenConnections(const SectionInput& input);

// Picks among `nodes` by weight: r (uniform in [0, total)) falls into the
// first node whose running range of weight×100 holds it; all weights count
// 1 when they sum to 0. REQUIRES: !nodes.empty().
std::size_t PickByWeight(const std::vector<const NodeSettings*>& nodes,
                         std::uint64_t random);
// The same with a process random source.
std::size_t PickByWeight(const std::vector<const NodeSettings*>& nodes);

// The connection items of a node, in this order: user id, password,
// server, encrypt=disable, then database and port when set, then every
// extra pair as written. A parameter named twice is not merged here: the
// later one wins when the items become the driver's connection text.
Pairs ConnectionItems(const NodeSettings& node);

// Whether `key` names a node setting (so an extra pair sets it instead of
// reaching the driver).
bool IsNodeKey(std::string_view key);

}  // namespace itemgate::db

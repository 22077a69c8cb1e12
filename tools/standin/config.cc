/*
 * Decodes the JSON text, then checks it in dependency order: limits, listener ports, accounts,
 * buckets, and last the objects and deleted keys. The sets of access keys and bucket names
 * gathered on the way serve both to refuse duplicates and to resolve later references, so the
 * loops can't be reordered freely. The first problem found ends the check with an error.
 */
#include "config.h"

#include <set>

namespace vamu::standin {

using base::Error;
using base::NewError;

base::Result<Config> ParseConfig(std::string_view text) {
  Config c;
  if (Error err = base::json::DecodeStrict(text, c)) return base::Wrap(err, "standin config");
  if (c.storage_dir.empty()) return NewError("standin config: storage_dir is empty");
  if (c.extra_up_listeners < 0 || c.extra_up_listeners > 64)
    return NewError("standin config: extra_up_listeners must be 0 to 64");
  if (c.list_limit < 1) return NewError("standin config: list_limit must be positive");
  // With extra_up_listeners at 2, ports for "up1" and "up2" are accepted and one for "up3" is
  // refused.
  std::set<std::string> listeners{"admin", "uc", "rs", "rsf", "io", "query", "up"};
  for (int i = 1; i <= c.extra_up_listeners; ++i) listeners.insert("up" + std::to_string(i));
  for (const auto& [name, port] : c.ports) {
    if (!listeners.count(name)) return NewError("standin config: a port for an unknown listener " + name);
    if (port < 1 || port > 65535) return NewError("standin config: the port of " + name + " is not 1 to 65535");
  }
  std::set<std::string> keys;
  for (const auto& a : c.accounts) {
    // Credentials are split at their first colon, so an access key containing one could never be
    // matched.
    if (a.access_key.empty() || a.secret_key.empty() || a.access_key.find(':') != std::string::npos)
      return NewError("standin config: an account needs an access key without \":\" and a secret key");
    if (!keys.insert(a.access_key).second) return NewError("standin config: access key listed twice: " + a.access_key);
  }
  std::set<std::string> names;
  for (const auto& b : c.buckets) {
    // These characters would end or split a URL path segment or start an escape, and the dot names
    // have a special meaning in paths.
    if (b.name.empty() || b.name.find_first_of("/?#:%") != std::string::npos || b.name == "." || b.name == "..")
      return NewError("standin config: invalid bucket name \"" + b.name + "\"");
    if (!names.insert(b.name).second) return NewError("standin config: bucket listed twice: " + b.name);
    if (!keys.count(b.owner)) return NewError("standin config: bucket " + b.name + " has an unknown owner");
  }
  for (const auto& o : c.objects) {
    if (!names.count(o.bucket)) return NewError("standin config: object in unknown bucket " + o.bucket);
    // An object with neither data nor file passes.
    if (!o.data.empty() && !o.file.empty())
      return NewError("standin config: object " + o.key + " has both data and file");
  }
  for (const auto& d : c.deleted)
    if (!names.count(d.bucket)) return NewError("standin config: deleted key in unknown bucket " + d.bucket);
  return c;
}

}  // namespace vamu::standin

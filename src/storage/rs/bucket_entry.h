// The bucket record of the platform's bucket-record service (BucketEntry, with the share and
// binding records it holds), its small value types, and the bucket-name check shared by the
// clients that put a bucket name into a request path. Plain values and pure functions: safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vamu::tblmgr {

// Permission values of a share.
inline constexpr uint32_t RD = 1;
inline constexpr uint32_t RW = 2;

struct ShareUser {
  uint32_t Uid = 0;
  std::string Tbl;
  uint32_t Perm = 0;
};
inline auto JsonFields(const ShareUser*) {
  using namespace base::json;
  return std::make_tuple(F("uid", &ShareUser::Uid), F("tbl", &ShareUser::Tbl), F("perm", &ShareUser::Perm));
}

struct Binding {
  std::string Tbl;
  std::string Region;
};
inline auto JsonFields(const Binding*) {
  using namespace base::json;
  return std::make_tuple(F("tbl", &Binding::Tbl), F("region", &Binding::Region));
}

// The life-cycle mode of a bucket: "old_lcc" or "new_lcc_v1".
struct LccMode {
  std::string value;
  bool Valid() const { return value == "old_lcc" || value == "new_lcc_v1"; }
  bool operator==(const LccMode&) const = default;
};

struct BucketEntry {
  std::string Id;
  std::string Tbl;  // the bucket name
  uint32_t Itbl = 0;  // internal table id
  std::string PhyTbl;
  uint32_t Uid = 0;  // owner
  std::string Zone;
  std::string Region;
  std::string Product;
  bool Global = false;
  bool Line = false;
  int64_t Ctime = 0;
  uint32_t Oitbl = 0;
  uint32_t Ouid = 0;
  std::string Otbl;
  std::string Oid;
  uint32_t Perm = 0;
  std::vector<ShareUser> ShareUsers;
  bool Versioning = false;
  bool AllowNullKey = false;
  std::vector<Binding> Bindings;
  bool EncryptionEnabled = false;
  bool NotAllowAccessByTbl = false;
  std::string RsDbClusterId;
  tblmgr::LccMode LccMode;
  std::vector<std::string> SysTags;
  int Private = 0;
  bool SkipGenCdnDomain = false;  // in no wire form
  bool MultiregionEnabled = false;
  bool MultiregionEverEnabled = false;
  bool MultiregionCrossEnabled = false;
  std::string Type;   // bucket type
  std::string State;  // bucket state
  std::string DeliveryRegion;
  bool FopEnable = false;

  // True when Product is the platform's archive product tag.
  bool IsArchiveProduct() const;
};

// The archive product tag of BucketEntry::Product.
inline constexpr std::string_view kArchiveProduct = "arc";

// "invalid bucket name" (400).
const base::Error& ErrInvalidBucket();

// False for a bucket name that would change a request path or query it is written into
// unescaped: one that holds "/", "?", "#" or "..".
bool PathSafeBucket(std::string_view name);

}  // namespace vamu::tblmgr

namespace vamu::base::json {
template <>
struct Codec<tblmgr::LccMode> {
  static void Encode(Writer& w, const tblmgr::LccMode& v) { w.String(v.value); }
  static Error Decode(const Value& v, tblmgr::LccMode& out, std::string_view path, const DecodeOptions& o) {
    return Codec<std::string>::Decode(v, out.value, path, o);
  }
  static bool Empty(const tblmgr::LccMode& v) { return v.value.empty(); }
};
}  // namespace vamu::base::json

namespace vamu::tblmgr {
inline auto JsonFields(const BucketEntry*) {
  using namespace base::json;
  using E = BucketEntry;
  return std::make_tuple(
      F("id", &E::Id), F("tbl", &E::Tbl), F("itbl", &E::Itbl), F("phy", &E::PhyTbl), F("uid", &E::Uid),
      F("zone", &E::Zone), F("region", &E::Region), F("product", &E::Product, kOmitEmpty), F("global", &E::Global),
      F("line", &E::Line), F("ctime", &E::Ctime), F("oitbl", &E::Oitbl), F("ouid", &E::Ouid), F("otbl", &E::Otbl),
      F("oid", &E::Oid), F("perm", &E::Perm), F("share_users", &E::ShareUsers), F("versioning", &E::Versioning),
      F("allow_nullkey", &E::AllowNullKey), F("bindings", &E::Bindings, kOmitEmpty),
      F("encryption_enabled", &E::EncryptionEnabled),
      F("not_allow_access_by_tbl", &E::NotAllowAccessByTbl, kOmitEmpty),
      F("rs_db_cluster_id", &E::RsDbClusterId, kOmitEmpty), F("lcc_mode", &E::LccMode, kOmitEmpty),
      F("systags", &E::SysTags, kOmitEmpty), F("private", &E::Private),
      F("multiregion_enabled", &E::MultiregionEnabled, kOmitEmpty),
      F("multiregion_ever_enabled", &E::MultiregionEverEnabled, kOmitEmpty),
      F("multiregion_cross_enabled", &E::MultiregionCrossEnabled, kOmitEmpty), F("type", &E::Type, kOmitEmpty),
      F("state", &E::State, kOmitEmpty), F("delivery_region", &E::DeliveryRegion, kOmitEmpty),
      F("fop_enable", &E::FopEnable, kOmitEmpty));
}
}  // namespace vamu::tblmgr

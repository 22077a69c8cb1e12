// Service objects and method descriptors: how a service lists its operations for the route
// table. A service lists each public operation once, with the name it is served under and its
// member-function pointer; templates record each parameter's and result's type (a Type
// descriptor) and a way to call the operation with type-erased arguments. Registration then
// inspects the descriptors at run time, so operations of the wrong shape are rejected and logged
// there.
//
//   auto svc = rpcsvc::MakeService(sched,   // a std::shared_ptr<Scheduler>, or a Scheduler&
//       rpcsvc::Op("RpcReport", &Scheduler::RpcReport), rpcsvc::Op("Run", &Scheduler::Run),
//       rpcsvc::Op("WsAcquire", &Scheduler::WsAcquire), rpcsvc::Op("WsProgress", &Scheduler::WsProgress));
//
// Parameters: the object is the first; `T*` is a reference (to a record filled from the request,
// or to an environment), a `T` or `const T&` a plain value, `base::Context` the call's context.
// A JSON request body is parsed and decoded by the type's codec, or, where the type's namespace
// has `base::Error DecodeJsonBody(std::string_view text, T& out)`, by that function alone.
// Results: `void` (none), `base::Error` (an error alone), `base::Result<T>` (a value and an
// error), `std::tuple<A, B, base::Error>` (two values and an error); anything else is one result.
//
// Descriptors are immutable once made and shared by every request; Call may run on many threads
// at once when the operation allows it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/json.h"
#include "base/url/url.h"
#include "foundation/rpcsvc/fields.h"
#include "foundation/rpcsvc/flag/flag.h"
#include "foundation/rpcsvc/formutil/formutil.h"
#include "foundation/rpcsvc/rpcutil/env.h"
#include "foundation/rpcsvc/strconv/strconv.h"

namespace vamu::rpcsvc {

// What registration and the handlers need to know of a type, and the typed operations on values
// of it (null where the type does not support them).
struct Type {
  std::string name;
  bool isPointer = false;       // T*: elem is T
  const Type* elem = nullptr;
  bool isRecord = false;        // a class type
  bool isEnv = false;           // rpcutil::Env
  bool envShaped = false;       // an aggregate of a ResponseWriter* and a Request*
  bool implementsEnv = false;   // derived from rpcutil::ItfEnv
  bool isContext = false;
  bool isError = false;
  bool isResponseWriter = false;
  bool isRequest = false;

  // A new value, default-made.
  std::shared_ptr<void> (*make)() = nullptr;
  // The request parsers' targets.
  base::Error (*decodeJson)(void* v, std::string_view text) = nullptr;  // the first JSON value
  base::Error (*parseFlag)(void* v, const std::vector<std::string>& query, std::string_view cate) = nullptr;
  base::Error (*parseForm)(void* v, const base::url::Values& form, std::string_view cate) = nullptr;
  // The reply: the value as JSON.
  base::Result<std::string> (*encodeJson)(const void* v) = nullptr;
  // Environments.
  void (*setEnv)(void* env, base::http::ResponseWriter* w, base::http::Request* req) = nullptr;
  rpcutil::ItfEnv* (*asItfEnv)(void* env) = nullptr;
};

// A value of a described type.
struct Value {
  const Type* type = nullptr;
  const void* p = nullptr;
};

// One operation: its name, parameter types (the object first), result types, and a call that
// takes the object and one pointer per further parameter (to a value of the parameter's type, or
// of the referenced type for a reference) and gives one value per result.
struct Method {
  std::string Name;
  std::vector<const Type*> In;
  std::vector<const Type*> Out;
  std::function<std::vector<std::shared_ptr<void>>(void* rcvr, const std::vector<void*>& args)> Call;
};

// A service object and its operations in name order (byte-wise).
struct Service {
  std::shared_ptr<void> rcvr;
  std::string typeName;
  std::vector<Method> Methods;
};

namespace detail {

template <class T>
constexpr std::string_view PrettyName() {
  std::string_view p = __PRETTY_FUNCTION__;
  size_t b = p.find("T = ");
  if (b == std::string_view::npos) return p;
  b += 4;
  size_t e = p.find_first_of(";]", b);
  return p.substr(b, e - b);
}

struct AnyInit {
  template <class U>
  operator U() const;  // NOLINT
};

template <class T>
auto FieldTypes(T& t) {
  auto& [a, b] = t;
  return std::type_identity<std::pair<std::remove_cvref_t<decltype(a)>, std::remove_cvref_t<decltype(b)>>>{};
}

template <class T>
constexpr bool EnvShaped() {
  if constexpr (!std::is_class_v<T> || !std::is_aggregate_v<T>) {
    return false;
  } else if constexpr (!requires { T{AnyInit{}, AnyInit{}}; } || requires { T{AnyInit{}, AnyInit{}, AnyInit{}}; }) {
    return false;
  } else if constexpr (!requires(T& t) { FieldTypes(t); }) {
    return false;
  } else {
    using P = typename decltype(FieldTypes(std::declval<T&>()))::type;
    return std::is_same_v<typename P::first_type, base::http::ResponseWriter*> &&
           std::is_same_v<typename P::second_type, base::http::Request*>;
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class T>
using PointerLike = strconv::detail::IsSmartPtr<T>;

template <class T>
void EncodeTo(base::json::Writer& w, const T& v) {
  if constexpr (PointerLike<T>::value || std::is_pointer_v<T>) {
    if (!v) return w.Null();
    EncodeTo(w, *v);
  } else {
    base::json::Codec<T>::Encode(w, v);
  }
}

template <class T>
constexpr bool Encodable() {
  if constexpr (PointerLike<T>::value) {
    return Encodable<typename T::element_type>();
  } else if constexpr (std::is_pointer_v<T>) {
    return Encodable<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else {
    return requires(base::json::Writer& w, const T& v) { base::json::Codec<T>::Encode(w, v); };
  }
}

}  // namespace detail

template <class T>
const Type* TypeOf();

namespace detail {

template <class T>
Type MakeType() {
  Type t;
  t.name = std::string(PrettyName<T>());
  if constexpr (std::is_pointer_v<T>) {
    using E = std::remove_cv_t<std::remove_pointer_t<T>>;
    t.isPointer = true;
    t.elem = TypeOf<E>();
  } else {
    t.isRecord = std::is_class_v<T>;
    t.isEnv = std::is_same_v<T, rpcutil::Env>;
    t.envShaped = EnvShaped<T>();
    t.implementsEnv = std::is_base_of_v<rpcutil::ItfEnv, T>;
    t.isContext = std::is_same_v<T, base::Context>;
    t.isError = std::is_same_v<T, base::Error>;
    t.isResponseWriter = std::is_same_v<T, base::http::ResponseWriter>;
    t.isRequest = std::is_same_v<T, base::http::Request>;
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
      t.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
    }
    if constexpr (requires(std::string_view text, T& v) {
                    { DecodeJsonBody(text, v) } -> std::same_as<base::Error>;
                  }) {
      // The type reads its JSON text itself (found by argument-dependent lookup), e.g. to check
      // it while it is read.
      t.decodeJson = [](void* v, std::string_view text) -> base::Error {
        return DecodeJsonBody(text, *static_cast<T*>(v));
      };
    } else if constexpr (requires(const base::json::Value& jv, T& v) {
                           base::json::Codec<T>::Decode(jv, v, std::string_view(), base::json::DecodeOptions{});
                         }) {
      t.decodeJson = [](void* v, std::string_view text) -> base::Error {
        auto [jv, err] = base::json::Parse(text, base::json::ParseOptions{.firstValueOnly = true});
        if (err) return err;
        return base::json::DecodeValue(jv, *static_cast<T*>(v), false);
      };
    }
    if constexpr (BindRecord<T>) {
      t.parseFlag = [](void* v, const std::vector<std::string>& q, std::string_view cate) {
        return flag::ParseValue(static_cast<T*>(v), q, cate);
      };
      t.parseForm = [](void* v, const base::url::Values& f, std::string_view cate) {
        return formutil::ParseValue(static_cast<T*>(v), f, cate);
      };
    }
    if constexpr (EnvShaped<T>()) {
      t.setEnv = [](void* env, base::http::ResponseWriter* w, base::http::Request* req) {
        *static_cast<T*>(env) = T{w, req};
      };
    }
    if constexpr (std::is_base_of_v<rpcutil::ItfEnv, T>) {
      t.asItfEnv = [](void* env) -> rpcutil::ItfEnv* { return static_cast<T*>(env); };
    }
  }
  if constexpr (Encodable<T>()) {
    t.encodeJson = [](const void* v) -> base::Result<std::string> {
      try {
        base::json::Writer w;
        EncodeTo(w, *static_cast<const T*>(v));
        return std::move(w.str());
      } catch (const std::exception& e) {
        return base::NewError(std::string("json: ") + e.what());
      }
    };
  }
  return t;
}

// The type a parameter is described by: T* stays a reference; T, T& and const T& are T.
template <class P>
using ParamType = std::conditional_t<std::is_pointer_v<std::remove_cvref_t<P>>,
                                     std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<P>>>*,
                                     std::remove_cvref_t<P>>;

template <class P>
decltype(auto) FromArg(void* a) {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<P>>) {
    return static_cast<std::remove_cvref_t<P>>(a);
  } else if constexpr (std::is_reference_v<P>) {
    return static_cast<P>(*static_cast<std::remove_reference_t<P>*>(a));
  } else {
    return static_cast<const P&>(*static_cast<P*>(a));
  }
}

template <class Tup, size_t... I>
std::vector<const Type*> TupleTypes(std::index_sequence<I...>) {
  return {TypeOf<std::tuple_element_t<I, Tup>>()...};
}

template <class R>
std::vector<const Type*> ResultTypes() {
  if constexpr (std::is_void_v<R>) {
    return {};
  } else if constexpr (IsResult<R>::value) {
    return {TypeOf<decltype(std::declval<R>().value)>(), TypeOf<base::Error>()};
  } else if constexpr (IsTuple<R>::value) {
    return TupleTypes<R>(std::make_index_sequence<std::tuple_size_v<R>>{});
  } else {
    return {TypeOf<std::remove_cvref_t<R>>()};
  }
}

template <class R>
std::vector<std::shared_ptr<void>> Pack(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    return {std::make_shared<decltype(r.value)>(std::move(r.value)), std::make_shared<base::Error>(r.err)};
  } else if constexpr (IsTuple<D>::value) {
    return std::apply(
        [](auto&&... x) {
          return std::vector<std::shared_ptr<void>>{
              std::shared_ptr<void>(std::make_shared<std::remove_cvref_t<decltype(x)>>(std::move(x)))...};
        },
        std::move(r));
  } else {
    return {std::make_shared<D>(std::forward<R>(r))};
  }
}

template <class S, class F, class R, class... A, size_t... I>
std::vector<std::shared_ptr<void>> Invoke(F fn, void* rcvr, const std::vector<void*>& args,
                                          std::index_sequence<I...>) {
  S* obj = static_cast<S*>(rcvr);
  if constexpr (std::is_void_v<R>) {
    (obj->*fn)(FromArg<A>(args[I])...);
    return {};
  } else {
    return Pack((obj->*fn)(FromArg<A>(args[I])...));
  }
}

template <class S, class F, class R, class... A>
Method MakeMethod(std::string name, F fn) {
  Method m;
  m.Name = std::move(name);
  m.In = {TypeOf<S*>(), TypeOf<ParamType<A>>()...};
  m.Out = ResultTypes<R>();
  m.Call = [fn](void* rcvr, const std::vector<void*>& args) {
    return Invoke<S, F, R, A...>(fn, rcvr, args, std::index_sequence_for<A...>{});
  };
  return m;
}

}  // namespace detail

template <class T>
const Type* TypeOf() {
  static const Type t = detail::MakeType<T>();
  return &t;
}

// The descriptor of one operation of S.
template <class S, class R, class... A>
Method Op(std::string name, R (S::*fn)(A...)) {
  return detail::MakeMethod<S, R (S::*)(A...), R, A...>(std::move(name), fn);
}
template <class S, class R, class... A>
Method Op(std::string name, R (S::*fn)(A...) const) {
  return detail::MakeMethod<S, R (S::*)(A...) const, R, A...>(std::move(name), fn);
}

// A service object with its operations, sorted by name. The object is shared (or, given by
// reference, must outlive the routes).
template <class S, class... M>
Service MakeService(std::shared_ptr<S> obj, M... methods) {
  Service s;
  s.rcvr = std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_cv_t<S>>(obj));
  s.typeName = std::string(detail::PrettyName<S>());
  s.Methods = {std::move(methods)...};
  std::sort(s.Methods.begin(), s.Methods.end(), [](const Method& a, const Method& b) { return a.Name < b.Name; });
  return s;
}
template <class S, class... M>
Service MakeService(S& obj, M... methods) {
  return MakeService(std::shared_ptr<S>(std::shared_ptr<S>(), &obj), std::move(methods)...);
}

}  // namespace vamu::rpcsvc

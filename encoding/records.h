#pragma once
// The local records as the encoding sees them: each record's name and its fields, named and
// in field order, written here once for the encoder, the decoder and the definitions Clip
// sends; and the ids that Clip's types have on the wire.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "encoding/definition.h"
#include "frame/bytes.h"
#include "frame/frame.h"

namespace ulmar::encoding {

// A record field: its name on the wire and where it lives in the local record.
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

// Specialise with `name` and `fields` (a tuple of field(...) in declaration order).
template <class T>
struct RecordSchema;

template <>
struct RecordSchema<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{field("X", &Point::X), field("Y", &Point::Y)};
};
template <>
struct RecordSchema<Rectangle> {
  static constexpr std::string_view name = "Rectangle";
  static constexpr auto fields = std::tuple{field("Min", &Rectangle::Min), field("Max", &Rectangle::Max)};
};
template <>
struct RecordSchema<Detection> {
  static constexpr std::string_view name = "Detection";
  static constexpr auto fields = std::tuple{
      field("DetectionTitle", &Detection::DetectionTitle),
      field("DetectionMajorVersion", &Detection::DetectionMajorVersion),
      field("DetectionMinorVersion", &Detection::DetectionMinorVersion),
      field("DetectionPostfix", &Detection::DetectionPostfix),
      field("DetectionRegion", &Detection::DetectionRegion),
      field("DetectionCertainty", &Detection::DetectionCertainty)};
};
template <>
struct RecordSchema<Comparison> {
  static constexpr std::string_view name = "Comparison";
  static constexpr auto fields =
      std::tuple{field("Guid1", &Comparison::Guid1), field("Guid2", &Comparison::Guid2),
                 field("PixelsChanged", &Comparison::PixelsChanged), field("Threshold", &Comparison::Threshold)};
};
template <>
struct RecordSchema<Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr auto fields = std::tuple{
      field("PixelMats", &Clip::PixelMats),   field("Width", &Clip::Width),
      field("Height", &Clip::Height),         field("Types", &Clip::Types),
      field("Detections", &Clip::Detections), field("Comparisons", &Clip::Comparisons),
      field("Channels", &Clip::Channels),     field("Guids", &Clip::Guids),
      field("SourceData", &Clip::SourceData), field("Timestamps", &Clip::Timestamps),
      field("Salt", &Clip::Salt),             field("PBKDF2Iter", &Clip::PBKDF2Iter)};
};

template <class T>
concept IsRecord = requires { RecordSchema<T>::fields; };

template <class T>
struct VectorOf : std::false_type {};
template <class E, class A>
struct VectorOf<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct MapOf : std::false_type {};
template <class K, class V, class C, class A>
struct MapOf<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <class T>
struct SharedMapOf : std::false_type {};
template <class M>
struct SharedMapOf<std::shared_ptr<M>> : MapOf<M> {
  using Map = M;
};

// Predeclared type ids.
inline constexpr std::int64_t idBool = 1, idInt = 2, idUint = 3, idFloat = 4, idBytes = 5, idString = 6,
                              idComplex = 7, idInterface = 8, firstUserId = 64;

template <class... T>
struct TypeList {};

// The types that Clip defines, in the order of their ids from 64 upwards. Clip is the only
// type the nodes encode, so these are the ids every encoder hands out for it: a record as it
// is reached, a list or map once its members have been.
using ClipTypes = TypeList<Clip, std::vector<Bytes>, Detection, Rectangle, Point, std::vector<Detection>, DetectionMap,
                           std::vector<DetectionMapPtr>, Comparison, std::vector<Comparison>, std::vector<std::uint64_t>>;

template <class T, class... L>
constexpr std::int64_t definedIdIn(TypeList<L...>) {
  std::int64_t id = 0, next = firstUserId;
  ((id = std::is_same_v<T, L> ? next : id, ++next), ...);
  return id;
}
// 0 for a type that Clip does not define.
template <class T>
inline constexpr std::int64_t definedId = definedIdIn<T>(ClipTypes{});

// The wire type id of a local type: predeclared, or defined above.
template <class T>
constexpr std::int64_t wireIdOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return idBool;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return idInt;
  } else if constexpr (std::is_integral_v<T>) {
    return idUint;
  } else if constexpr (std::is_floating_point_v<T>) {
    return idFloat;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return idString;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return idBytes;
  } else if constexpr (SharedMapOf<T>::value) {
    return wireIdOf<typename SharedMapOf<T>::Map>();
  } else {
    static_assert(definedId<T> != 0, "no wire id for this type");
    return definedId<T>;
  }
}

// Clip's eleven definitions in the order a fresh encoder sends them.
const std::vector<WireDef>& clipSchema();

}  // namespace ulmar::encoding

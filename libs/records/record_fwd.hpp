#pragma once
// Declares that a type is a record, or an enumeration with a vocabulary,
// without the record engine: a header that defines the plain struct includes
// only this, and its field table lives in a `<name>_fields.cpp` beside it.
//
//   // healthcheck.hpp
//   #include "records/record_fwd.hpp"
//   struct Healthcheck { std::string interval = "30s"; std::uint32_t retries = 3; };
//   KL_DECLARE_RECORD(Healthcheck);
//   enum class Mode { http, tcp };
//   KL_DECLARE_ENUM(Mode);
//
//   // healthcheck_fields.cpp
//   #include "healthcheck.hpp"
//   #include "records/record.hpp"
//   KL_DEFINE_RECORD(Healthcheck, "Healthcheck",
//       KL_FIELD("interval", interval).with_default(),
//       KL_FIELD("retries", retries).with_default());
//   KL_DEFINE_ENUM(Mode, "Mode", {Mode::http, "http"}, {Mode::tcp, "tcp"});
//
// Code that reads or writes the record (another record holding it as a
// member, a reader entry point) includes records/record.hpp and links with the
// fields file; code that only uses the struct needs neither. Both macros go
// at namespace scope, in the namespace of the type.

namespace kl::records {
template <class R>
struct RecordDesc;
template <class E>
struct EnumDesc;
}  // namespace kl::records

#define KL_DECLARE_RECORD(Type) const ::kl::records::RecordDesc<Type>& kl_record_desc(Type*)
#define KL_DECLARE_ENUM(Type) const ::kl::records::EnumDesc<Type>& kl_enum_desc(Type*)

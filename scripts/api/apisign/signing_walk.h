// The signing string's walk, which Sign and Verify share: each name with its
// first value as a piece "name=value", in name order, the pieces joined by
// "&", fed to MD5 or to a text piece by piece.
#ifndef APISIGN_DETAIL_SIGNING_WALK_H_
#define APISIGN_DETAIL_SIGNING_WALK_H_

#include <string>
#include <string_view>

#include "field_store.h"
#include "md5.h"

namespace apisign::detail {

// Where a signing string's bytes go: fed to MD5, or appended to a text.
struct Md5Out {
  Md5Stream* md5;
  void Bytes(std::string_view s) { Md5Add(*md5, s); }
  void Byte(char c) { Md5Add(*md5, std::string_view(&c, 1)); }
};
struct TextOut {
  std::string* text;
  void Bytes(std::string_view s) { text->append(s); }
  void Byte(char c) { text->push_back(c); }
};

// Pieces of a signing string, "name=value", given to `out` joined by "&":
// after a "&" when a piece went before.
template <typename Out>
struct SigningPieces {
  Out out;
  bool any = false;  // whether a piece went before

  void Add(std::string_view name, std::string_view value) {
    if (any) out.Byte('&');
    any = true;
    out.Bytes(name);
    out.Byte('=');
    out.Bytes(value);
  }
};

// Walks the names of `store` in name order and adds the piece of each, with
// its first value, to the pieces that `route(f, name, value)` returns for it
// (nullptr: the name is left out of the signing string).
template <typename Route>
void WalkSigning(const FieldStore& store, Route route) {
  store.ForEachName([&](FieldStore::FieldId f) {
    const std::string_view name = store.Name(f);
    const std::string_view value = store.Value(f);
    if (auto* to = route(f, name, value)) to->Add(name, value);
  });
}

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_SIGNING_WALK_H_

// The signing string's walk, which Sign and Verify share: each name with its
// first value as a piece "name=value", in name order, the pieces joined by
// "&", fed to MD5 (and to a text) piece by piece, never written out whole.
#ifndef APISIGN_DETAIL_SIGNING_WALK_H_
#define APISIGN_DETAIL_SIGNING_WALK_H_

#include <string>
#include <string_view>

#include "field_store.h"
#include "md5.h"

namespace apisign::detail {

// Where pieces of a signing string go: fed to `md5` and appended to `text`,
// each when not null, after a "&" when a piece went before.
struct SigningPieces {
  Md5Stream* md5 = nullptr;
  std::string* text = nullptr;
  bool any = false;  // whether a piece went before

  void Add(std::string_view name, std::string_view value) {
    if (md5 != nullptr) {
      if (any) Md5AddByte(*md5, '&');
      Md5Add(*md5, name);
      Md5AddByte(*md5, '=');
      Md5Add(*md5, value);
    }
    if (text != nullptr) {
      if (any) *text += '&';
      text->append(name).append(1, '=').append(value);
    }
    any = true;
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
    if (SigningPieces* to = route(f, name, value)) to->Add(name, value);
  });
}

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_SIGNING_WALK_H_

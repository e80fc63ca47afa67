// ICU's character properties, loaded on first use: libicuuc's own load (relocations and
// symbol tables) keeps about 0.5 MB resident in a server that may never ask about a
// character. These definitions stand in for the few ICU functions the server calls, under
// the versioned names ICU's headers give them, and forward to libicuuc opened by its name as
// the dynamic linker would. Without libicuuc every character reads as unassigned.
// umachine.h brings ICU's renaming: u_charType below is defined as u_charType_72 and so on.
#include <unicode/umachine.h>
#include <unicode/uvernum.h>

#include <cstdint>

#include "base/lazy_lib.hpp"

#define ZVT_STR2(x) #x
#define ZVT_STR(x) ZVT_STR2(x)

namespace {

struct api {
  bool ok = false;
  int8_t (*charType)(UChar32);
  UBool (*isUWhiteSpace)(UChar32);
  UBool (*ispunct)(UChar32);
  UBool (*isalpha)(UChar32);
  UChar32 (*foldCase)(UChar32, uint32_t);
  int (*getScript)(UChar32, int*);
};

const api& lib() {
  return zvt::base::lazy::once<api>("libicuuc.so." ZVT_STR(U_ICU_VERSION_MAJOR_NUM), [](void* h, api& a) {
    using zvt::base::lazy::bind;
    return bind(h, a.charType, ZVT_STR(u_charType)) && bind(h, a.isUWhiteSpace, ZVT_STR(u_isUWhiteSpace)) &&
           bind(h, a.ispunct, ZVT_STR(u_ispunct)) && bind(h, a.isalpha, ZVT_STR(u_isalpha)) &&
           bind(h, a.foldCase, ZVT_STR(u_foldCase)) && bind(h, a.getScript, ZVT_STR(uscript_getScript));
  });
}

}  // namespace

extern "C" {

int8_t u_charType(UChar32 c) {
  const api& a = lib();
  return a.ok ? a.charType(c) : 0;  // U_UNASSIGNED
}

UBool u_isUWhiteSpace(UChar32 c) {
  const api& a = lib();
  return a.ok ? a.isUWhiteSpace(c) : false;
}

UBool u_ispunct(UChar32 c) {
  const api& a = lib();
  return a.ok ? a.ispunct(c) : false;
}

UBool u_isalpha(UChar32 c) {
  const api& a = lib();
  return a.ok ? a.isalpha(c) : false;
}

UChar32 u_foldCase(UChar32 c, uint32_t options) {
  const api& a = lib();
  return a.ok ? a.foldCase(c, options) : c;
}

// UScriptCode and UErrorCode are plain enums, passed as int.
int uscript_getScript(UChar32 c, int* err) {
  const api& a = lib();
  if (a.ok) return a.getScript(c, err);
  if (err != nullptr && *err <= 0) *err = 2;  // U_MISSING_RESOURCE_ERROR
  return -1;                                    // USCRIPT_INVALID_CODE
}

}  // extern "C"

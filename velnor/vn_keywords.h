// Keyword indexes of the language's vocabulary (the order of its keyword
// table), as control nodes of parsed code carry them.  The interpreter's
// statement handlers, the code stream's statement skipper and the compiler
// all dispatch on them.
#pragma once

#include <cstdint>

namespace Velnor {
namespace Keywords {

enum : int32_t
{
    keyImport = 0,
    keyClass = 1,
    keyStruct = 2,
    keyFunction = 3,
    keyExtends = 4,
    keyImplements = 5,
    keyFor = 6,
    keyWhile = 7,
    keyDo = 8,
    keyIf = 9,
    keyElse = 10,
    keySwitch = 11,
    keyCase = 12,
    keyDefault = 13,
    keyBreak = 14,
    keyContinue = 15,
    keyTry = 16,
    keyCatch = 17,
    keyFinally = 18,
    keyThrow = 19,
    keyReturn = 20,
    keyWith = 21,
    keySynchronized = 22,
    keyStatic = 23,
    keyAbstract = 24,
    keyNative = 25,
    keyConst = 26,
    keyPublic = 27,
    keyProtected = 28,
    keyPrivate = 29,
    keyVar = 30,
    keyVoid = 31,
    keyBoolean = 32,
    keyByte = 33,
    keyShort = 34,
    keyChar = 35,
    keyInt = 36,
    keyLong = 37,
    keyFloat = 38,
    keyDouble = 39,
    keyThis = 40,
    keySuper = 41,
    keyExtern = 42,
    // The statement marker's index, just after the keywords.
    keyMarker = 43,
};

} // namespace Keywords
} // namespace Velnor

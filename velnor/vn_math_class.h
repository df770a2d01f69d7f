// The script class Math: the constants E and PI and static numeric
// functions on doubles.  It keeps no state; every function works on its
// arguments alone.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNMathClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNMathClass)

public:
    explicit VNMathClass(VNClass *pMetaclass);
    virtual ~VNMathClass();
    // E, PI, then abs, acos, asin, atan, atan2, cos, sin, tan, log, log10,
    // max, min, pow, sqrt, floor, rint and round.
    void DefineMembers(VNContext *pContext) override;

    // The 64-bit integer of rint and round: the double rounded by the
    // processor's current mode; a NaN, an infinity or a value outside the
    // signed 64-bit range gives INT64_MIN.
    static int64_t RoundToInt64(double rValue);

    // The class's functions, in the order DefineMembers declares them.
    enum Function : int
    {
        functionNone = -1,
        functionAbs,
        functionAcos,
        functionAsin,
        functionAtan,
        functionAtan2,
        functionCos,
        functionSin,
        functionTan,
        functionLog,
        functionLog10,
        functionMax,
        functionMin,
        functionPow,
        functionSqrt,
        functionFloor,
        functionRint,
        functionRound,
    };
    // Which function a native entry is, by the entry's identity; other
    // entries are functionNone.
    static Function IdentifyNative(VNNativeMethod pfnNative);
};

} // namespace Velnor

// KovaraGL::K3DCompositionEditorInterface: an editor's face for typed
// parameter values.  SetParameterText turns a value text of a parameter type
// code into the matching typed setter call; the pass-through words a to e go
// to the setter unchanged.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DCompositionEditorInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCompositionEditorInterface)

public:
    virtual ~K3DCompositionEditorInterface();
    virtual void SetMatrixValue(uint32_t a, uint32_t b, uint32_t c, const K3DMatrix &value, uint32_t d, uint32_t e) = 0;
    virtual void SetVectorValue(uint32_t a, uint32_t b, uint32_t c, const K3DVector &value, uint32_t d, uint32_t e) = 0;
    virtual void SetRealValue(uint32_t a, uint32_t b, uint32_t c, double value, uint32_t d, uint32_t e) = 0;
    virtual void SetIntegerValue(uint32_t a, uint32_t b, uint32_t c, int32_t value, uint32_t d, uint32_t e) = 0;
    virtual void SetBoolValue(uint32_t a, uint32_t b, uint32_t c, bool value, uint32_t d, uint32_t e) = 0;
    virtual void SetTextValue(uint32_t a, uint32_t b, uint32_t c, const wchar_t *value, uint32_t d, uint32_t e) = 0;
    // A further slot of editors; the composer never calls it.
    virtual void ReservedValueSlot() = 0;
    virtual void SetDataValue(uint32_t a, uint32_t b, uint32_t c, const void *pData, uint32_t nBytes, uint32_t d,
                              uint32_t e) = 0;

    // False for a type above 15 or a text that does not parse (no call);
    // true once the setter was called.
    bool SetParameterText(uint32_t a, uint32_t b, int nType, uint32_t c, const wchar_t *pwszText, uint32_t d,
                          uint32_t e);
};

} // namespace KovaraGL

// Value texts of the parameter types turned into typed editor calls.
#include "threed/composer/k3d_composition_editor_interface.h"

#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_parameter.h"

#include <cwchar>

// Parses a parameter's value text by its type code and passes the result to one typed setter of
// the interface. Several type codes share one setter, so the setter learns the kind of value but
// not the exact code. Parsing comes before the call in each numeric and boolean case, so a false
// return means that no setter ran.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCompositionEditorInterface, NSLObject)

namespace KovaraGL {

K3DCompositionEditorInterface::~K3DCompositionEditorInterface() {}

bool K3DCompositionEditorInterface::SetParameterText(uint32_t a, uint32_t b, int nType, uint32_t c,
                                                     const wchar_t *pwszText, uint32_t d, uint32_t e)
{
    typedef K3DSceneComposer SC;
    // Sixteen is the largest count asked for below, by typeMatrix4; a type with more numbers needs
    // a larger array.
    double values[16];
    // Succeeds only when the reader returns exactly the count asked for, so a vector text that
    // yields two numbers is refused.
    auto numbers = [&](int n) { return SC::Parameter::ReadValueNumbers(pwszText, values, n) == n; };
    switch (nType)
    {
    case SC::typeMatrix:
    case SC::typeRotation:
        if (!numbers(9))
            return false;
        SetMatrixValue(a, b, c,
                       K3DMatrix(values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7],
                                 values[8]),
                       d, e);
        return true;
    case SC::typeVector:
    case SC::typeDirection:
    case SC::typeScale:
    case SC::typeColor:
        if (!numbers(3))
            return false;
        SetVectorValue(a, b, c, K3DVector(values[0], values[1], values[2]), d, e);
        return true;
    case SC::typeReal:
        if (!numbers(1))
            return false;
        SetRealValue(a, b, c, values[0], d, e);
        return true;
    case SC::typeInteger: {
        bool fFailed = false;
        const int64_t n = KSystem::KString(pwszText != nullptr ? pwszText : L"").AsInteger(10, true, &fFailed);
        if (fFailed)
            return false;
        SetIntegerValue(a, b, c, (int32_t)n, d, e);
        return true;
    }
    case SC::typeBool:
        // The null test must come first because wcscmp needs a valid string. The match is exact:
        // "True" or "1" is refused, not taken as false.
        if (pwszText == nullptr || (std::wcscmp(pwszText, L"true") != 0 && std::wcscmp(pwszText, L"false") != 0))
            return false;
        SetBoolValue(a, b, c, std::wcscmp(pwszText, L"true") == 0, d, e);
        return true;
    case SC::typeString:
    case SC::typeCommand:
    case SC::typePose:
    case SC::typeData:
        // These types are not parsed here: the text goes on as it is, null included, and the
        // result is true.
        SetTextValue(a, b, c, pwszText, d, e);
        return true;
    case SC::typeMatrix4:
    case SC::typeVector4:
    case SC::typeVector2: {
        const int n = nType == SC::typeMatrix4 ? 16 : nType == SC::typeVector4 ? 4 : 2;
        if (!numbers(n))
            return false;
        // The size is in bytes: typeVector4 passes 4 doubles, 32 bytes. The data lies in this
        // call's local array, so a setter that keeps it must copy it before returning.
        SetDataValue(a, b, c, values, (uint32_t)n * sizeof(double), d, e);
        return true;
    }
    default:
        return false;
    }
}

} // namespace KovaraGL

// The engine classes (names under KovaraGL::) in the class-name factory map,
// sorted: what the program's static registration table and the classes'
// own registration put there, leaving out the tests' own classes.
#pragma once

#include "common/kovaragl/kgl_object.h"

#include <algorithm>
#include <string>
#include <vector>

namespace nolvix_test {

inline std::vector<std::string> RegisteredEngineClasses()
{
    std::vector<std::string> names;
    const KovaraGL::KGLNewObjectFuncMap *pMap = KovaraGL::KGLObject::m_mapNewObjectFunc;
    if (pMap == nullptr)
        return names;
    for (uint32_t i = 0; i < pMap->GetLength(); ++i) {
        const wchar_t *pwszName = (*pMap)[i]->m_key.GetBuffer();
        std::string strName;
        for (; *pwszName != L'\0'; ++pwszName)
            strName += (char)*pwszName;
        if (strName.rfind("KovaraGL::", 0) == 0)
            names.push_back(strName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace nolvix_test

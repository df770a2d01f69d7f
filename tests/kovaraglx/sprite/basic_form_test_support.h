// Test doubles of the basic-form tests: solid images, a host sprite that
// records commands and capture requests, and an item interactive that logs
// its calls.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kglx_test {

// A w x h ARGB image of one colour.
struct FormSolidImage
{
    KovaraGL::KGLImage image;
    FormSolidImage(int32_t w, int32_t h, uint32_t argb = 0xFFFFFFFF)
    {
        EXPECT_EQ(image.CreateImage(w, h, KovaraGL::formatARGB, 32, 0, 1, 0), 0);
        image.FillImage(&argb, nullptr);
    }
};

// The sprite that shows a form: commands and capture requests are recorded.
class FormHostSprite : public KovaraGL::KGLSprite
{
public:
    struct Command
    {
        std::wstring strID;
        int64_t nParam;
        int64_t nCode;
        int32_t nPriority;
        int32_t bOverwritable;
    };
    bool NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                       int32_t bOverwritable) override
    {
        m_commands.push_back(
            Command{pwszCommand != nullptr ? pwszCommand : L"", nParam, nCode, nPriority, bOverwritable});
        return true;
    }
    int SetMouseCapture() override
    {
        ++m_nCaptures;
        return 0;
    }
    int ReleaseMouseCapture() override
    {
        ++m_nReleases;
        return 0;
    }
    std::vector<Command> m_commands;
    int m_nCaptures = 0;
    int m_nReleases = 0;
};

// Logs "name event x,y [button]" with the points rounded.
class ItemRecorder : public KovaraGL::KGLBasicForm::ItemInteractive
{
public:
    typedef KovaraGL::KGLBasicForm::Item Item;
    typedef KovaraGL::KGLBasicForm::Point Point;

    ItemRecorder(std::vector<std::string> *pLog, const char *pszName) : m_pLog(pLog), m_name(pszName) {}
    bool OnItemCommand(Item *, int32_t nValue, const wchar_t *) override
    {
        m_pLog->push_back(m_name + " command " + std::to_string(nValue));
        return m_bHandleCommands;
    }
    bool OnItemMouseHover(Item *, const Point &local) override
    {
        m_pLog->push_back(m_name + " hover " + Text(local));
        return false;
    }
    bool OnItemMouseLeave(Item *) override
    {
        m_pLog->push_back(m_name + " leave");
        return false;
    }
    bool OnItemButtonDown(Item *, const Point &local, int32_t nButton) override
    {
        m_pLog->push_back(m_name + " down " + Text(local) + " " + std::to_string(nButton));
        return m_bHandleButtons;
    }
    bool OnItemButtonUp(Item *, const Point &local, int32_t nButton) override
    {
        m_pLog->push_back(m_name + " up " + Text(local) + " " + std::to_string(nButton));
        return m_bHandleButtons;
    }
    static std::string Text(const Point &p)
    {
        return std::to_string(std::lround(p.x)) + "," + std::to_string(std::lround(p.y));
    }

    std::vector<std::string> *m_pLog;
    std::string m_name;
    bool m_bHandleCommands = false;
    bool m_bHandleButtons = false;
};

} // namespace kglx_test

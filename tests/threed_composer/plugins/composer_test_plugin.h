// The record a test composer plug-in writes its calls into: the test passes
// its address as the host word, and the plug-in keeps it with each handle.
#pragma once

#include <cstdint>

struct ComposerTestPluginLog
{
    enum : uint32_t
    {
        eventCreate = 'C',
        eventRelease = 'R',
        eventList = 'L',
        eventBegin = 'B',
        eventEnd = 'E',
        eventCall = 'K',
        maxEvents = 64,
    };

    // Set by the test: create answers no handle.
    uint32_t m_nRefuseCreate;
    uint32_t m_nEvents;
    // Event code, the plug-in's tag, then up to three of the call's words.
    uint32_t m_events[maxEvents][5];
};

// The type entries every test plug-in lists: two entries, the words of the
// second being the plug-in's tag.
constexpr uint32_t composerTestPluginTypeCount = 2;

// Fills SharedStates slots with a dummy value, for tests and fuzz targets of the argument checks and the
// dispatcher: those only ask whether a state is registered, so no subsystem needs building.
// NB: A dummy is no object of the state's type, so a filled slot must never reach SharedStates::get or gateway_app.
#pragma once

#include "core/bridge/shared_states.h"

#include <memory>

struct SharedStatesTestAccess {
    static void fill_with_dummy(SharedStates& states, StateType type)
    {
        states.m_states[SharedStates::index(type)] = std::make_shared<int>(0);
    }
};

#pragma once

// Everything of the agent framework in one include.
#include "korvalith/actors/agent.hpp"
#include "korvalith/actors/channel.hpp"
#include "korvalith/actors/logging.hpp"
#include "korvalith/actors/pubsub.hpp"
#include "korvalith/actors/scheduler.hpp"
#include "korvalith/actors/system.hpp"

#include "korvalith/world/gui_show_app.hpp"

#include "korvalith/world/text_form.hpp"

namespace korvalith::world {

const char* gui_state_name(GuiState state) {
  switch (state) {
    case GuiState::preferences: return "preferences";
    case GuiState::welcome: return "welcome";
  }
  return "?";
}

std::string GuiShowApp::to_string() const {
  return std::string("GuiShowApp(show=") + text_form::boolean(show) + ", raise=" + text_form::boolean(raise) +
         ", state=" + gui_state_name(state) + ")";
}

}  // namespace korvalith::world

#pragma once

#include <string>

namespace korvalith::world {

enum class GuiState { preferences, welcome };

const char* gui_state_name(GuiState state);

// Request to show or hide a window.
struct GuiShowApp {
  bool show = false;
  bool raise = false;
  GuiState state = GuiState::preferences;

  std::string to_string() const;

  friend bool operator==(const GuiShowApp&, const GuiShowApp&) = default;
};

}  // namespace korvalith::world

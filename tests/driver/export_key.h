// The display settings of a Selvox export key that leave every stored colour as it is.
#pragma once

#include <nlohmann/json.hpp>

inline const nlohmann::json kNeutralKey = {{"schema", 1},     {"color", 0},   {"brightness", 1.0},
                                           {"contrast", 1.0}, {"gamma", 1.0}, {"invert", false},
                                           {"uniform", {1.0, 0.745, 0.055, 1.0}}, {"bounds", nullptr}};

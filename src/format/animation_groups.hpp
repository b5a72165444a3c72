// Animation groups: entries whose names differ only by a trailing decimal
// number are the frames of one animation.
//
//   WALK01 WALK02 ... WALK08    group "WALK", frames by the number's value
//   RUN_1 RUN_2 RUN_10          group "RUN" (the '_' or '-' before the
//                               number is not part of the group's name)
//   HERO                        no group: no trailing number
//   BOOM7                       no group: no other entry with its stem
//   01 02, _1 _2                no group: no stem
//
// Names are compared byte for byte (letter case counts). The number's value
// orders the frames (WALK2 before WALK10; leading zeros count for nothing);
// frames of equal value keep the order they were given in. Gaps in the
// numbers are allowed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace s2b {

struct AnimationGroup {
    std::string stem;            // the names' common part, without a trailing '_' or '-'
    std::vector<size_t> members; // indices into the names, in frame order
};

// The groups of two names or more, in the order of their first member.
std::vector<AnimationGroup> animationGroups(const std::vector<std::string>& names);

} // namespace s2b

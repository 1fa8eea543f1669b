// SPDX-License-Identifier: MIT
#include "containers/mp4/index.h"

#include <map>

namespace inplace {

ChapterTrackKind chapterTrackKind(const TrackLinks& track) {
    if (track.handler == fourcc("text") || track.handler == fourcc("sbtl") || track.handler == fourcc("subt"))
        return ChapterTrackKind::Text;
    // Bit 0 of the tkhd flags means enabled, so a video track that plays falls through to Other
    // and makes findChapterTracks refuse the file.
    if (track.handler == fourcc("vide") && (track.flags & 1) == 0) return ChapterTrackKind::Pictures;
    return ChapterTrackKind::Other;
}

// Adds to `chapterTracks` without clearing it, so pass an empty set; after a non-empty return it
// may be partly filled.
std::string findChapterTracks(const std::vector<TrackLinks>& tracks, std::set<std::size_t>& chapterTracks) {
    std::map<std::uint32_t, std::size_t> trackById;
    // References name IDs, so a repeated ID would leave their target ambiguous.
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (!trackById.emplace(tracks[i].id, i).second) return "two tracks with one ID";
    for (const TrackLinks& track : tracks)
        for (const auto& [type, ids] : track.references) {
            if (type != fourcc("chap")) continue;
            for (std::uint32_t id : ids) {
                const auto found = trackById.find(id);
                if (found == trackById.end()) return "a chapter reference to a missing track";
                // Stores the place, not the ID: with IDs 1, 2, 5, a reference to 5 inserts 2.
                // Several tracks may name the same one; the set keeps it once.
                chapterTracks.insert(found->second);
            }
        }
    for (std::size_t i : chapterTracks) {
        const TrackLinks& track = tracks[i];
        if (chapterTrackKind(track) == ChapterTrackKind::Other) return "a chapter reference to a track of another kind";
        if (!track.references.empty()) return "a chapter track that refers to other tracks";
    }
    // Removing a track another one depends on (a hint or a timecode track
    // naming it) would leave that one pointing at nothing.
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // The loop above already established that these have no references.
        if (chapterTracks.count(i)) continue;
        for (const auto& [type, ids] : tracks[i].references) {
            if (type == fourcc("chap")) continue;
            for (std::uint32_t id : ids) {
                const auto found = trackById.find(id);
                // Unlike a chap reference, one of another type to a missing ID is tolerated.
                if (found != trackById.end() && chapterTracks.count(found->second))
                    return "a chapter track that another track uses";
            }
        }
    }
    return {};
}

}  // namespace inplace

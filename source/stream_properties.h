// SPDX-License-Identifier: MIT
// What an output stream takes over from its input stream in a chapter-free
// copy: the coded stream's settings and properties, or a cover picture as an
// attachment; and which streams and tags belong to the chapters instead.
#pragma once

#include "ffmpeg_handles.h"

namespace chapters {

// True for a stream that is part of the chapters: MP4's chapter-title track
// (which the demuxer discards whole) and its chapter-picture track.
bool holdsChapters(const AVStream* in);

// True for a QuickTime timecode track that `format` cannot carry as a track
// (only MOV can). The MP4 muxer writes it again from the video stream's
// timecode tag, which the copy keeps; other containers keep just that tag.
bool isTimecodeLeftToTheMuxer(const AVStream* in, const AVOutputFormat* format);

// Every entry of `in` but the chapters that Vorbis comments carry and the
// demuxer left behind as tags (CHAPTERnnn, CHAPTERnnnNAME, CHAPTERnnnURL, in
// any letter case) and a FLAC cue sheet (CUESHEET).
bool copyTagsWithoutChapters(AVDictionary** out, const AVDictionary* in);

// True when `format` keeps cover pictures as attachments rather than tracks.
bool keepsCoversAsAttachments(const AVOutputFormat* format);
// True for a cover picture that can be written as an attachment.
bool isCoverPicture(const AVStream* in);

// What the codec parameters do not hold: tags such as language and title,
// the disposition (a cover picture stays a cover), the frame rates (MOV's
// timecode track is timed by them), the aspect ratio and stream side data
// such as a video's rotation.
bool copyStreamProperties(const AVStream* in, AVStream* out);

// `out` carries `in`'s coded data: its codec settings, the codec tag where
// `format` accepts it, its tags, disposition, frame rates, aspect ratio and
// side data.
bool copyCodedStream(const AVStream* in, const AVOutputFormat* format, AVStream* out);
// `out` is an attachment holding `in`'s picture, with a file name and MIME type.
bool copyCoverAsAttachment(const AVStream* in, AVStream* out);

}  // namespace chapters

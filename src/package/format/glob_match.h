// The prune-pattern matcher of the source walk (and any other whole-text
// match of a shell pattern).
#pragma once

// Matches a whole text: '*' any run ('*' last: the rest, empty included; a
// '*' with more pattern after it: where that rest matches a non-empty
// suffix), '?' one character, "[...]" one member (ranges a-z, '^' first
// negates, "\]" a member ']'), '\' makes the next character literal. 0 when it
// matches, 1 when not, -1 when either is NULL, -2 for a malformed bracket
// expression. Time is linear in the text for each pattern position.
int glob_match(const char* pattern, const char* text);

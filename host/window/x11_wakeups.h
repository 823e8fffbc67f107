// SDL's X11 driver wakes the main thread from its wait for events by sending a message to one of the
// program's windows over a second connection to the display. When another thread wakes the loop just
// as the main thread destroys that window, the server may take the destroy first (it serves its
// connections in no set order) and answers the message with BadWindow, which Xlib's default handler
// turns into the end of the process: a game closing its window, or a test tearing its host down, ended
// with "X Error of failed request" now and then on a busy display.
#pragma once

namespace dravel {

// From here on, a message sent to a window that is gone (BadWindow from SendEvent) is ignored, as the
// message is of no use then; every other error goes on to the handler that was in place. Called before
// SDL's video starts, so that SDL's own handler passes errors on to this one and puts this one back
// when its video ends (an error still unread then is read as SDL closes its connections). Nothing
// where the program has no X11.
void ignore_messages_to_gone_windows();

} // namespace dravel

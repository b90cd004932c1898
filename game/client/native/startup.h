#pragma once
// The client's start-up, in one straight sequence on the main thread: logging, the client's framework context and
// its first small systems, the two Kestrine contexts and the worker pool that serves both sides, the data and host
// resources, the event loop and the window with the GPU systems; then the loop runs until the process ends.

namespace client {

// Returns only when the loop ends through an exit request (status 0). A close request ends the process inside.
int run_client();

}  // namespace client

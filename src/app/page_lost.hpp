#pragma once
// What the core ends when the main window's page has died: what only that
// page could reach or use. Its local and remote terminals, the panel
// commands it ran and the connections it opened, except those an assistant
// session works on (the assistant still uses them). The page that replaces
// it starts from nothing and opens its own.
namespace tarnel {

class App;

// Called on the main thread. Terminals and runs end at once; connections are
// closed on the blocking pool, so a stalled server holds up nothing here.
void end_lost_page_holdings(App& app);

}  // namespace tarnel

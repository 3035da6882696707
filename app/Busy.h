// The busy cursor shown while a command works.
#pragma once

// Shows the busy cursor from construction to destruction; nests.
class TBusyCursor {
public:
  TBusyCursor();
  ~TBusyCursor();
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// Takes the busy cursor away while the user is asked something (a file dialog, a message box,
// the text dialog), and puts it back afterwards.
class TUserTurn {
public:
  TUserTurn();
  ~TUserTurn();
  TUserTurn(const TUserTurn&) = delete;
  TUserTurn& operator=(const TUserTurn&) = delete;

private:
  int FPaused;
};

# Removes a run's 1Password bootstrap directory once the program that made it is gone, even
# when it was killed. Arguments: the directory and the program's process id.
import os, shutil, signal, sys, time

for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, signal.SIG_IGN)
directory, parent = sys.argv[1], int(sys.argv[2])
while os.getppid() == parent:
    time.sleep(0.1)
shutil.rmtree(directory, ignore_errors=True)

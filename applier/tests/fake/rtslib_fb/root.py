# The tests point this at a file of their own.
default_save_file = "/nonexistent/saveconfig.json"

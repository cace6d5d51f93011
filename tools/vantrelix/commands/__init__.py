"""The commands of ./vantrelix, one module each, registered in vantrelix.cli.COMMANDS. Each has
USAGE, SUMMARY, DESCRIPTION, add_arguments(parser), maybe check(args), and run(args)."""
